# The stand-in directive handler of the intake benchmark is test support.
find_package(GTest REQUIRED)
kvx_bench(crypto_plug DEPS kvx_server kvx_crypto kvx_net GTest::gtest)
