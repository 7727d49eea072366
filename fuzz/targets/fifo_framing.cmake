kvx_fuzz_target(fifo_framing DEPS kvx_net)
