// The socket of one page's WebSocket connection on the loopback host, in two
// parts: PageSocket, the layer under Beast's WebSocket stream, which lives on
// the connection's strand and does the reading; and PageWriter, its write
// side, which every thread that sends the page a message shares. Private to
// the loopback host.
//
// Every byte to the page goes through the writer, under its lock, in whole
// frames, in the order the lock was taken. A message (an invoke's result, an
// event) becomes one text frame, written with one write by the thread that
// made it when nothing waits ahead of it; what the socket cannot take at once
// waits in order and is written from the strand as the socket drains. Beast's
// own bytes (the handshake's answer, pings, pongs, the close frame) take the
// same way from the strand, and no message follows a close frame.
//
// Only the strand closes the socket, and it closes the writer first: a thread
// that holds the writer writes to the socket only under its lock and only
// while it is open, so never to a descriptor that is gone or reused.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/platform/events.h"

namespace shell::platform::detail {

class PageWriter;

//! Closed when the host goes away: from then on nothing is posted to its
//! io_context, whichever thread still holds a writer.
struct Gate {
  std::mutex mutex;
  bool open = true;
  //! Every page's writer, for close_page_writers.
  std::vector<std::weak_ptr<PageWriter>> writers;
};

//! Keeps `writer` to be closed with the host.
void remember_writer(Gate& gate, const std::shared_ptr<PageWriter>& writer);

//! Once the host's io_context has stopped for good, before it goes: closes
//! every page's writer, so that writes of the WebSocket layer still waiting
//! let go of their connections.
void close_page_writers(Gate& gate);

//! A page that stops reading while messages keep coming is dropped once this
//! much waits for it, rather than letting the queue grow without bound.
inline constexpr size_t kMaxQueuedBytes = 256 * 1024 * 1024;

class PageWriter final : public MessageSink, public std::enable_shared_from_this<PageWriter> {
 public:
  //! Hears how a write of the WebSocket layer's bytes ended.
  using Done = std::function<void(boost::system::error_code)>;

  explicit PageWriter(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  //! Any thread: `message_text` as one text frame. Dropped unless the page
  //! takes messages: after the handshake, before the close frame, while the
  //! connection is whole. A page that has kMaxQueuedBytes waiting for it is
  //! disconnected.
  void deliver(std::string message_text) override;

  // On the connection's strand only (or, for close, once the host's
  // io_context runs no more):

  //! Binds the writer to `socket`, which outlives it until close().
  void attach(boost::asio::ip::tcp::socket& socket);
  //! The handshake is done: messages are taken from now on.
  void take_messages();
  //! No more messages are taken; those waiting still go out.
  void stop_messages();
  //! Bytes of the WebSocket layer, written after everything before them.
  //! `done` hears when they are written (or that they cannot be), always
  //! through a handler posted to the strand.
  void write_stream_bytes(std::string bytes, Done done);
  //! The socket is about to close: nothing is written any more, and writes
  //! of the WebSocket layer still waiting are dropped.
  void close();

 private:
  struct Pending {
    std::string header;  // a message's frame header; empty for the WebSocket layer's bytes
    std::string body;
    size_t written = 0;  // bytes of header and body already written
    Done done;           // the WebSocket layer's bytes only
    size_t size() const { return header.size() + body.size(); }
  };

  //! Under mutex_: has the strand write the queue unless it does already.
  void start_flushing_locked();
  //! Under mutex_: nothing more can be written; both directions are shut
  //! down, so that the strand's read ends and the connection closes.
  void fail_locked();
  //! Under mutex_, on the strand: empties the queue of a connection that can
  //! no longer be written; answers the writes of the WebSocket layer it held.
  std::vector<Done> abandon_locked();
  //! Under mutex_, on the strand: writes the head of the queue.
  void write_queue_locked();
  void flush();
  void on_flushed(boost::system::error_code error, size_t bytes);

  const std::shared_ptr<Gate> gate_;
  std::mutex mutex_;
  // Guarded by mutex_:
  boost::asio::ip::tcp::socket* socket_ = nullptr;  // touched on the strand only
  int fd_ = -1;
  std::optional<boost::asio::any_io_executor> executor_;
  bool writable_ = false;
  bool taking_messages_ = false;
  bool flushing_ = false;  // the strand writes the queue, or is about to
  std::deque<Pending> queue_;
  size_t queued_bytes_ = 0;
  // On the strand, while a write of the queue is under way:
  std::vector<boost::asio::const_buffer> in_flight_;
};

//! The layer under Beast's WebSocket stream: reads go to the socket, writes
//! through the page's writer.
class PageSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  PageSocket(boost::asio::ip::tcp::socket socket, std::shared_ptr<PageWriter> writer)
      : socket_(std::move(socket)), writer_(std::move(writer)) {
    writer_->attach(socket_);
  }
  ~PageSocket() { writer_->close(); }
  PageSocket(const PageSocket&) = delete;
  PageSocket& operator=(const PageSocket&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  PageWriter& writer() { return *writer_; }

  template <class MutableBufferSequence, class ReadHandler>
  void async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    socket_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  //! Takes every byte: they are written in order behind what waits already.
  template <class ConstBufferSequence, class WriteHandler>
  void async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    std::string bytes(boost::asio::buffer_size(buffers), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
    const size_t size = bytes.size();
    // Done is copyable; Beast's handlers are not.
    auto held = std::make_shared<std::decay_t<WriteHandler>>(std::forward<WriteHandler>(handler));
    writer_->write_stream_bytes(
        std::move(bytes), [held, size, executor = get_executor()](boost::system::error_code error) {
          boost::asio::post(executor, boost::beast::bind_front_handler(std::move(*held), error, error ? 0 : size));
        });
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<PageWriter> writer_;
};

// Beast's customization points for closing the layer: the writer closes
// before the socket does.

void beast_close_socket(PageSocket& socket);

void teardown(boost::beast::role_type role, PageSocket& socket, boost::system::error_code& error);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, PageSocket& socket, TeardownHandler&& handler) {
  socket.writer().close();
  boost::beast::websocket::async_teardown(role, socket.socket(), std::forward<TeardownHandler>(handler));
}

}  // namespace shell::platform::detail
