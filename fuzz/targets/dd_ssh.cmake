kvx_fuzz_target(dd_ssh DEPS kvx_devicedaemon)
