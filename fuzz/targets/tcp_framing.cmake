kvx_fuzz_target(tcp_framing DEPS kvx_net)
