kvx_fuzz_target(cmd_plug DEPS kvx_server)
