# The rig reuses the session layer's test network (gtest macros).
if(TARGET GTest::gtest)
  kvx_bench(dd_relay_dc DEPS kvx_devicedaemon kvx_sim_suite_peer GTest::gtest)
endif()
