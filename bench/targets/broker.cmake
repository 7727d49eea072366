# The broker's rig reuses the session layer's test network (gtest macros).
if(TARGET GTest::gtest)
  kvx_bench(broker DEPS kvx_broker kvx_sim_suite_peer GTest::gtest)
endif()
