kvx_fuzz_target(ssh_packet DEPS kvx_ssh)
