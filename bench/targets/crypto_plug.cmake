kvx_bench(crypto_plug DEPS kvx_crypto kvx_net)
