kvx_bench(printer DEPS kvx_base)
