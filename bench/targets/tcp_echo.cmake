kvx_bench(tcp_echo DEPS kvx_session kvx_net)
