# The dependencies of the cross build, without the host's packages: only boost/, spdlog/, fmt/
# and gtest/ of the system include folder are seen (through a folder of links), Boost.JSON and
# Boost.URL are compiled from their one-unit sources, spdlog and fmt are header-only, OpenSSL is
# the static build of scripts/windows-deps.sh (KC_WINDOWS_OPENSSL), GoogleTest is built from
# Debian's sources with the cross compiler.
set(KC_WINDOWS_OPENSSL "$ENV{KC_WINDOWS_OPENSSL}" CACHE PATH "OpenSSL built for mingw64 (scripts/windows-deps.sh)")
if(NOT EXISTS "${KC_WINDOWS_OPENSSL}/lib/libssl.a")
  message(FATAL_ERROR "KC_WINDOWS_OPENSSL must name the OpenSSL that scripts/windows-deps.sh built")
endif()

set(kc_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${kc_host_headers})
foreach(dir boost spdlog fmt gtest gmock)
  if(EXISTS /usr/include/${dir} AND NOT EXISTS ${kc_host_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${kc_host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()

add_compile_definitions(_WIN32_WINNT=0x0A00)
# Programs link statically (each runs on its own under Wine), except one that loads Qt's DLLs:
# it shares their C++ runtime DLLs, so one libstdc++ and one winpthread serve the process.
add_link_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:KC_SHARED_RUNTIME>>>:-static>")
# With the posix thread model, <thread> and <mutex> bring in pthread.h, after which Asio builds
# its threads, mutexes and events on POSIX threads; a unit that includes Asio before them gets
# the Windows ones. Two layouts of the same classes in one program: an io_context destroyed in
# one unit after being made in another closed handles it did not own (standard output, sockets).
# Every unit makes the same choice.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)

add_library(kc_boost_headers INTERFACE)
target_include_directories(kc_boost_headers SYSTEM INTERFACE ${kc_host_headers})
target_link_libraries(kc_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS kc_boost_headers)
add_library(kc_boost_json STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_json_src.cpp)
target_link_libraries(kc_boost_json PUBLIC kc_boost_headers)
add_library(Boost::json ALIAS kc_boost_json)
add_library(kc_boost_url STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_url_src.cpp)
target_link_libraries(kc_boost_url PUBLIC kc_boost_headers)
add_library(Boost::url ALIAS kc_boost_url)

add_library(kc_spdlog INTERFACE)
target_include_directories(kc_spdlog SYSTEM INTERFACE ${kc_host_headers})
target_compile_definitions(kc_spdlog INTERFACE FMT_HEADER_ONLY)
add_library(spdlog::spdlog ALIAS kc_spdlog)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${KC_WINDOWS_OPENSSL}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${KC_WINDOWS_OPENSSL}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;user32;advapi32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${KC_WINDOWS_OPENSSL}/lib/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${KC_WINDOWS_OPENSSL}/include
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

if(KC_BUILD_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)  # newer GoogleTest sources name them already
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()

# Qt as DLLs, built for mingw64 by scripts/windows-deps.sh (KC_WINDOWS_QT); its host tools (moc,
# rcc, uic) are Debian's own of the same version.
if(KC_BUILD_UI)
  set(KC_WINDOWS_QT "$ENV{KC_WINDOWS_QT}" CACHE PATH "qtbase built for mingw64 (scripts/windows-deps.sh)")
  if(NOT EXISTS "${KC_WINDOWS_QT}/lib/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake")
    message(FATAL_ERROR "KC_WINDOWS_QT must name the qtbase that scripts/windows-deps.sh built "
      "(or configure with -DKC_BUILD_UI=OFF for the core alone)")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH ${KC_WINDOWS_QT})
  list(APPEND CMAKE_PREFIX_PATH ${KC_WINDOWS_QT})
  set(QT_HOST_PATH /usr CACHE PATH "")
  # Debian keeps the host's CMake packages in its multiarch folder.
  file(GLOB kc_host_qt_tools /usr/lib/*/cmake/Qt6CoreTools)
  if(NOT kc_host_qt_tools)
    message(FATAL_ERROR "Qt's host tools are missing (install qt6-base-dev-tools and qt6-base-dev)")
  endif()
  list(GET kc_host_qt_tools 0 kc_host_qt_tools)
  get_filename_component(kc_host_qt_cmake "${kc_host_qt_tools}" DIRECTORY)
  set(QT_HOST_PATH_CMAKE_DIR "${kc_host_qt_cmake}" CACHE PATH "")
endif()
