kvx_fuzz_target(property_file DEPS kvx_mechs)
