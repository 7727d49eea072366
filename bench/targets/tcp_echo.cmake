kvx_bench(tcp_echo DEPS kvx_net)
