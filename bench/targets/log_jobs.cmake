# The rig reuses the session layer's test network (gtest macros).
if(TARGET GTest::gtest)
  kvx_bench(log_jobs DEPS kvx_logrecorder GTest::gtest)
endif()
