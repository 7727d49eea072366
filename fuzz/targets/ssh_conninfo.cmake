kvx_fuzz_target(ssh_conninfo DEPS kvx_ssh)
