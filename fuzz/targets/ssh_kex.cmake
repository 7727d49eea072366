kvx_fuzz_target(ssh_kex DEPS kvx_ssh)
