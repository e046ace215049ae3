# The worker image: velk-agent, busybox for "sh", "grep", "find", "cp" and the other basic tools
# the agent's bash tool uses, the shared libraries velk-agent loads, and the CA certificates for
# HTTPS to hosted models. Built FROM scratch from the context that worker/assemble.sh lays
# out, so building it downloads nothing.
#
# velk-agent is a coding agent itself once a models file is mounted; an image that carries
# another agent program derives from this one and sets VELK_AGENT_CMD (docs/AGENT.md).
FROM scratch
COPY rootfs/ /
# The applets as links to busybox; made here because the build context carries no links.
RUN ["/bin/busybox", "sh", "-c", "/bin/busybox --install -s /bin && /bin/busybox mkdir -p /tmp /root /workspace && /bin/busybox chmod 1777 /tmp"]
ENV PATH=/usr/local/bin:/usr/bin:/bin HOME=/root
WORKDIR /workspace
ENTRYPOINT ["/usr/local/bin/velk-agent"]
