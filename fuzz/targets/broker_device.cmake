kvx_fuzz_target(broker_device DEPS kvx_broker)
