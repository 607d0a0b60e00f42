# Word-processor printing and the process wait with its busy indicator.
target_sources(vellumate_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/RunAndWait.h ${CMAKE_CURRENT_LIST_DIR}/RunAndWait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WordProcessor.h ${CMAKE_CURRENT_LIST_DIR}/WordProcessor.cpp)
