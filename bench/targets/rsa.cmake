kvx_bench(rsa DEPS kvx_crypto OpenSSL::Crypto)
