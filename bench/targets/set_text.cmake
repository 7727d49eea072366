kvx_bench(set_text DEPS kvx_set EXPAT::EXPAT)
