# Starting and waiting for outside programs.
target_sources(vellumate_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Process.h ${CMAKE_CURRENT_LIST_DIR}/Process.cpp)
find_package(Threads REQUIRED)
target_link_libraries(vellumate_core PUBLIC Threads::Threads)
