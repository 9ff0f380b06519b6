orvel_test(NAME lumo_app SOURCES test_lumo_app.cpp
  DEPS orvel_lumo_app orvel_devservice TIMEOUT 120)
add_dependencies(test_lumo_app fake_core)
