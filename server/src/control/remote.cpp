// The subcommands' side: finding the running Server through its access
// file, one exchange of token, command and answer within the answer limit,
// and waiting for a stopped Server to let go of its state directory.
#include "server/src/control/control.hpp"

#include "kernel/src/line_reader.hpp"
#include "kernel/src/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <chrono>

namespace server::control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using kernel::Error;
using kernel::Result;

// ---------------------------------------------------------------------------
// The subcommands' side.

namespace {

constexpr std::size_t kAnswerLineLimit = std::size_t{64} << 20;

using LineReader = kernel::line_reader::LineReader<tcp::socket>;
using LineStatus = kernel::line_reader::Status;

/// A reset or a broken pipe: the Server refused or dropped the connection.
bool refused(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

const char* const kNoAnswer = "Server odpověď neposlal";

/// The access file's record, read as the subcommand finds it.
Result<Access> read_access(const fs::path& state_dir) {
  auto path = access_path(state_dir);
  auto text = kernel::platform::read_file(path);
  if (!text)
    return std::move(text).error().context(
        fmt::format("Server neběží nebo běží s jiným adresářem stavu ({} chybí)", path.string()));
  auto access = parse_access(*text);
  if (!access) return std::move(access).error().context(fmt::format("{} není platný JSON", path.string()));
  return access;
}

/// One connection: token line, command line, one answer line. `connected`
/// tells whether the connection was made at all.
asio::awaitable<Result<Response>> exchange(Access access, Command command, bool& connected) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  tcp::endpoint server(asio::ip::address_v4::loopback(), access.port);
  auto [connect_error] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (connect_error)
    co_return Error(connect_error.message()).context(fmt::format("Server na 127.0.0.1:{} neodpovídá", access.port));
  connected = true;

  std::vector<std::string> lines{access.token + "\n", to_json(command) + "\n"};
  for (const auto& line : lines) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (refused(ec)) co_return Error(kNoAnswer);
    if (ec) co_return Error(ec.message());
  }

  LineReader reader(socket);
  std::string answer;
  auto status = co_await reader.next(answer, kAnswerLineLimit);
  if (!status) {
    if (reader.received() == 0 && refused(reader.error())) co_return Error(kNoAnswer);
    co_return std::move(status).error();
  }
  if (*status == LineStatus::Closed) co_return Error(kNoAnswer);
  if (*status == LineStatus::TooLong)
    co_return Error("odpověď je delší než 64 MiB").context("odpověď Serveru není srozumitelná");
  auto response = parse_response(answer);
  if (!response) co_return std::move(response).error().context("odpověď Serveru není srozumitelná");
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return std::move(*response);
}

}  // namespace

/// A Server that holds the state directory but does not answer yet is in its
/// start-up (the first scan of a large tree takes a while), or ends just now.
std::optional<Error> starting(const fs::path& state_dir) {
  if (!kernel::platform::lock_held(lock_path(state_dir))) return std::nullopt;
  return Error::format("Server s adresářem stavu {} se teprve spouští (nebo právě končí); zkus to za chvíli",
                       state_dir.string());
}

asio::awaitable<Result<Response>> send(fs::path state_dir, Command command) {
  auto access = read_access(state_dir);
  if (!access) {
    if (auto busy = starting(state_dir)) co_return std::move(*busy);
    co_return std::move(access).error();
  }
  const bool stop = std::holds_alternative<command::Stop>(command);
  bool connected = false;
  // A suspended or stuck Server takes the connection into its backlog and
  // never answers: the wait is the user's, or a service manager's.
  auto [exchanged, elapsed] = co_await kernel::runtime::select(
      exchange(std::move(*access), std::move(command), connected), kernel::runtime::sleep_for(kAnswerLimit));
  // Cut short by the limit, the exchange ends too, with its socket's
  // cancellation as its error: the limit decides.
  std::optional<Result<Response>> result;
  if (exchanged && (exchanged->ok() || !elapsed)) result = std::move(*exchanged);
  if (!result) {
    // A stop request is in the Server's socket by now, read once it runs again.
    co_return Error::format("Server s adresářem stavu {} neodpověděl do {} s; je nejspíš pozastavený (Ctrl-Z, "
                            "kill -STOP) nebo zaseklý{}",
                            state_dir.string(), kAnswerLimit.count(),
                            stop ? ". Žádost o ukončení k němu ale mohla dojít: až zase poběží, ukončí se" : "");
  }
  // An access file left by a run that was killed, while a new one starts.
  if (!*result && !connected)
    if (auto busy = starting(state_dir)) co_return std::move(*busy);
  co_return std::move(*result);
}

asio::awaitable<Result<void>> wait_ended(fs::path state_dir, std::chrono::milliseconds limit,
                                         std::chrono::steady_clock::time_point since) {
  // Asked again this often: the lock has no notice of its release, and a
  // look at it costs a system call or three.
  constexpr auto kLookEvery = std::chrono::milliseconds(10);
  const auto until = since + limit;
  while (kernel::platform::lock_held(lock_path(state_dir))) {
    if (std::chrono::steady_clock::now() >= until)
      co_return Error::format("Server s adresářem stavu {} se ukončuje, ale ani po {} s neskončil",
                              state_dir.string(), std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    co_await kernel::runtime::sleep_for(kLookEvery);
  }
  co_return kernel::success();
}

}  // namespace server::control
