# One interface target carries the language level, warnings and sanitizers;
# every target of the project links it instead of touching global flags.
option(QV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QV_TSAN "Build with ThreadSanitizer" OFF)

if(QV_SANITIZE AND QV_TSAN)
  message(FATAL_ERROR "QV_SANITIZE and QV_TSAN cannot be combined")
endif()

add_library(qv_options INTERFACE)
target_compile_features(qv_options INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
target_compile_options(qv_options INTERFACE -Wall -Wextra)
# Keeps the build quiet where it is checked (CI): a new warning fails it.
option(QV_WERROR "Treat compiler warnings in the project's own code as errors" OFF)
if(QV_WERROR)
  target_compile_options(qv_options INTERFACE -Werror)
endif()
# Debug builds check every index into a span, vector or string: a read past a span that
# stays inside its buffer is otherwise silent, even under the address sanitizer.
target_compile_definitions(qv_options INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

if(QV_SANITIZE)
  # Undefined behaviour ends the program like an address error does: a message alone
  # would pass unseen in a test that otherwise succeeds.
  target_compile_options(qv_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                              -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()
if(QV_TSAN)
  target_compile_options(qv_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=thread)
endif()
if(QV_SANITIZE OR QV_TSAN)
  include(SanitizerTests)
endif()

target_compile_definitions(qv_options INTERFACE
  QV_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  QV_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  QV_VERSION_RELEASE=${PROJECT_VERSION_PATCH}
  QV_VERSION_BUILD=${PROJECT_VERSION_TWEAK})

# Collects the sources of one folder; new files are picked up at the next build.
function(qv_sources out_var)
  file(GLOB sources CONFIGURE_DEPENDS ${ARGN})
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# A static library of the given sources, with its public include folders and links.
# While a layer has no sources yet it is an interface library, so that its users link.
#   qv_library(NAME SOURCES ... INCLUDES ... LINKS ...)
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;LINKS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${ARG_INCLUDES})
  target_link_libraries(${name} ${scope} qv_options ${ARG_LINKS})
endfunction()
