kvx_bench(hash DEPS kvx_containers)
