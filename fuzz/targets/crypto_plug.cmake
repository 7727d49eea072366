kvx_fuzz_target(crypto_plug DEPS kvx_crypto OpenSSL::Crypto)
