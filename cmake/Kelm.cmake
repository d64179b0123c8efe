# One static library per folder of src/, named kelm_<folder>. Sources are globbed so that adding a
# unit needs no CMake edit. Accelerated kernels carry their instruction set in the file name
# (<Unit>_SHANI.cpp, <Unit>_AESNI.cpp, <Unit>_AVX2.cpp, <Unit>_ADX.cpp, <Unit>_AVX512IFMA.cpp) and
# only they get the matching compiler flags: the rest of the library must run on any x86-64 CPU.
set(KELM_ISA_FLAGS_SHANI -msse4.1 -mssse3 -msha)
set(KELM_ISA_FLAGS_AESNI -msse4.1 -mssse3 -maes -mpclmul)
set(KELM_ISA_FLAGS_AVX2 -mavx2 -mbmi2)
set(KELM_ISA_FLAGS_ADX -mbmi2 -madx)
set(KELM_ISA_FLAGS_AVX512IFMA -mavx512f -mavx512ifma)

function(kelm_library folder)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  if(NOT sources)
    # A folder whose units are not written yet.
    add_library(kelm_${folder} INTERFACE)
    target_include_directories(kelm_${folder} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    foreach(dep ${ARGN})
      target_link_libraries(kelm_${folder} INTERFACE kelm_${dep})
    endforeach()
    return()
  endif()
  add_library(kelm_${folder} STATIC ${sources})
  target_include_directories(kelm_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  foreach(dep ${ARGN})
    target_link_libraries(kelm_${folder} PUBLIC kelm_${dep})
  endforeach()
  foreach(src ${sources})
    foreach(isa SHANI AESNI AVX2 ADX AVX512IFMA)
      if(src MATCHES "_${isa}\\.cpp$")
        set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${KELM_ISA_FLAGS_${isa}}")
      endif()
    endforeach()
  endforeach()
endfunction()

# One test program per tests/<folder>/<Unit>Test.cpp. Folders whose code has CPU-specific paths
# also run every program a second time with all instruction-set extensions turned off.
function(kelm_tests folder)
  cmake_parse_arguments(ARG "PORTABLE_TOO" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${folder}/*Test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE kelm_${folder} kelm_testsupport ${ARG_LIBS} GTest::gtest_main)
    add_test(NAME ${folder}/${name} COMMAND ${name})
    set_tests_properties(${folder}/${name} PROPERTIES
      ENVIRONMENT "KELM_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;KELM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    if(ARG_PORTABLE_TOO)
      add_test(NAME ${folder}/${name}/portable COMMAND ${name})
      set_tests_properties(${folder}/${name}/portable PROPERTIES
        ENVIRONMENT "KELM_CPU_DISABLE=all;KELM_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;KELM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endforeach()
endfunction()
