kvx_fuzz_target(rsa_key DEPS kvx_crypto)
