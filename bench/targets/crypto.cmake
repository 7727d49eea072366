kvx_bench(crypto DEPS kvx_crypto OpenSSL::Crypto)
