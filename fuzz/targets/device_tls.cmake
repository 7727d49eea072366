kvx_fuzz_target(device_tls DEPS kvx_tls)
