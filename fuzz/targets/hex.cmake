kvx_fuzz_target(hex DEPS kvx_crypto)
