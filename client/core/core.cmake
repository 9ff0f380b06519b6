orvel_module(NAME core
  SOURCES async.h async.cpp clock.h clock.cpp errors.h errors.cpp
    outside_json.h outside_json.cpp process_end.h process_end.cpp
  DEPS Qt6::Core QCoro6::Core nlohmann_json::nlohmann_json orvel_sha256)
