kvx_fuzz_target(base64 DEPS kvx_base)
