// One HTTP exchange of the test client over plain TCP, compiled apart from
// the TLS one.

#include <boost/beast/core/tcp_stream.hpp>

#include "sim_client_detail.h"

namespace simtest::detail {

void exchange_plain(Exchange& x) {
  beast::tcp_stream s(x.ioc);
  s.expires_after(x.timeout);
  s.async_connect(x.ep, [&](beast::error_code ec) {
    if (ec) return x.finish(ec);
    x.write_then_read(s);
  });
  x.ioc.run();
}

}  // namespace simtest::detail
