# Value conversions of the formatx package.
target_sources(formatx PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/convert.cpp)
target_link_libraries(formatx PUBLIC base nlohmann_json::nlohmann_json)
kestrune_test(formatx_convert_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/convert_test.cpp DEPS formatx)
