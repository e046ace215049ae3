# The worker image: velk-agent, busybox for "sh", "cp" and the other basic tools, and the shared
# libraries velk-agent loads. Built FROM scratch from the context that worker/assemble.sh lays
# out, so building it downloads nothing.
#
# An image that carries a real coding agent derives from this one and sets VELK_AGENT_CMD (see
# the README, "The reference agent and the worker image").
FROM scratch
COPY rootfs/ /
# The applets as links to busybox; made here because the build context carries no links.
RUN ["/bin/busybox", "sh", "-c", "/bin/busybox --install -s /bin && /bin/busybox mkdir -p /tmp /root /workspace && /bin/busybox chmod 1777 /tmp"]
ENV PATH=/usr/local/bin:/usr/bin:/bin HOME=/root
WORKDIR /workspace
ENTRYPOINT ["/usr/local/bin/velk-agent"]
