# The worker image: velk-agent's layer (worker/layer.sh) at /opt/velk on a base. The layer
# brings its own loader, libraries, CA certificates and git, and uses nothing of the base but
# the kernel and /bin/sh (bash where there is one) for the commands it runs, so any Linux image
# can be the base: the build argument VELK_BASE names it. By default it is the stage below,
# busybox alone, for "sh", "grep", "find", "cp" and the other basic tools of the agent's bash
# tool. Built from the context that worker/assemble.sh lays out, so building it downloads
# nothing.
#
# velk-agent is a coding agent itself once a models file is mounted; an image that carries
# another agent program sets VELK_AGENT_CMD (docs/AGENT.md).
ARG VELK_BASE=velk-busybox

FROM scratch AS velk-busybox
COPY base/ /
# The applets as links to busybox; made here because the build context carries no links.
RUN ["/bin/busybox", "sh", "-c", "/bin/busybox --install -s /bin && /bin/busybox mkdir -p /tmp /root /workspace && /bin/busybox chmod 1777 /tmp"]
ENV PATH=/usr/local/bin:/usr/bin:/bin HOME=/root

FROM ${VELK_BASE}
COPY layer/ /opt/velk/
WORKDIR /workspace
# An ENTRYPOINT clears the base's CMD, which would otherwise become the agent's arguments.
ENTRYPOINT ["/opt/velk/bin/velk-agent"]
