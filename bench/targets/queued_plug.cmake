kvx_bench(queued_plug DEPS kvx_net)
