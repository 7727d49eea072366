kvx_bench(periphery DEPS kvx_mechs kvx_containers kvx_sys kvx_base)
