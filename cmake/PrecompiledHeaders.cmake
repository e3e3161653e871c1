# The Boost headers nearly every file includes take a good part of each file's compile in the
# checked (clang) build: it parses them twice, once for the libraries and once for the tests (with
# GoogleTest), and every other target reuses one of the two. Only headers whose meaning no
# target's own definitions change belong here, and only ones most files include anyway: a header
# a file does not include can change what an unqualified call in it finds (<filesystem> brings
# std::quoted). GCC 12 loses libstdc++'s own warning pragmas in a precompiled header and
# compiles no faster with one, so its build goes without. CMAKE_DISABLE_PRECOMPILE_HEADERS=ON
# builds without them everywhere.
set(marzipan_pch_headers
  <algorithm> <chrono> <cstddef> <cstdint> <functional> <memory> <optional> <string>
  <string_view> <utility> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/dispatch.hpp> <boost/asio/error.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/address.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/ssl.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>
  <boost/beast/websocket/ssl.hpp>
  <boost/json.hpp> <boost/url/parse.hpp> <boost/url/url.hpp>)
set(marzipan_test_pch_headers ${marzipan_pch_headers} <gmock/gmock.h> <gtest/gtest.h>)

function(marzipan_precompile target)
  set(headers ${ARGN})
  if(NOT headers)
    set(headers ${marzipan_pch_headers})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

# marzipan_reuse_precompiled(TARGET HOST): TARGET's files include HOST's precompiled header. Its
# compile options must be HOST's; extra definitions are fine as long as no header in it reads them.
function(marzipan_reuse_precompiled target host)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${target} REUSE_FROM ${host})
  endif()
endfunction()
