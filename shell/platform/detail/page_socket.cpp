/*
 * Writes WebSocket frames to a page's socket from any thread while Beast drives the connection on
 * its strand. deliver and write_stream_bytes try a non-blocking sendmsg when nothing is queued and
 * queue whatever the socket does not take. start_flushing_locked then posts flush to the strand,
 * which writes the queue with async_write_some; on_flushed retires finished entries until the
 * queue is empty. fail_locked and close stop all writing, and the Gate stops posting and closes
 * every writer when the host ends.
 */
#include "shell/platform/detail/page_socket.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <string_view>

#include "common/memory.h"

namespace shell::platform::detail {

namespace {

namespace net = boost::asio;
using boost::system::error_code;

// Buffers handed to one write of the queue.
constexpr size_t kMaxBuffersPerWrite = 32;
constexpr unsigned char kCloseFrameStart = 0x88;  // final frame, opcode close

//! The header of a server's (unmasked) final text frame of `size` bytes.
std::string text_frame_header(size_t size) {
  // Lengths under 126 take one byte, lengths up to 65535 take 126 plus two big-endian bytes, and
  // larger ones take 127 plus eight. A 300-byte message gets 0x81, 126, 0x01, 0x2c.
  std::string header;
  header.push_back(static_cast<char>(0x81));  // final frame, opcode text
  if (size < 126) {
    header.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    header.push_back(static_cast<char>(126));
    header.push_back(static_cast<char>(size >> 8));
    header.push_back(static_cast<char>(size & 0xff));
  } else {
    header.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((uint64_t{size} >> shift) & 0xff));
  }
  return header;
}

//! Writes what the socket takes at once of `parts`, in one call, without
//! waiting: the bytes written, 0 when it takes none now, -1 on a failure.
ssize_t write_now(int fd, std::initializer_list<std::string_view> parts) {
  std::array<iovec, 2> vectors{};
  size_t count = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    vectors[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT makes a full socket
    // fail with EAGAIN, which is reported as 0 bytes.
    const ssize_t written = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0) return written;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void log_error(std::string_view what) {
  try {
    std::cerr << "loopback host: " << what << std::endl;
  } catch (...) {
  }
}

}  // namespace

void remember_writer(Gate& gate, const std::shared_ptr<PageWriter>& writer) {
  std::lock_guard lock(gate.mutex);
  // Pages come and go: the writers of closed ones leave as the list grows.
  if (gate.writers.size() >= 64 && gate.writers.size() == gate.writers.capacity()) {
    std::erase_if(gate.writers, [](const std::weak_ptr<PageWriter>& kept) { return kept.expired(); });
  }
  gate.writers.push_back(writer);
}

void close_page_writers(Gate& gate) {
  std::vector<std::weak_ptr<PageWriter>> writers;
  {
    std::lock_guard lock(gate.mutex);
    // Writers are closed only after the gate's lock is released. start_flushing_locked takes the
    // gate's lock while holding a writer's, so closing under the gate's lock would take the two
    // locks in the opposite order.
    writers.swap(gate.writers);
  }
  for (const auto& kept : writers) {
    if (auto writer = kept.lock()) writer->close();
  }
}

void PageWriter::deliver(std::string message_text) {
  std::string header = text_frame_header(message_text.size());
  const size_t size = header.size() + message_text.size();
  {
    std::lock_guard lock(mutex_);
    if (!taking_messages_ || !writable_) return;
    size_t written = 0;
    // Writing directly only while the queue is empty keeps frames in order; otherwise the whole
    // frame waits behind what is queued.
    if (queue_.empty()) {
      const ssize_t count = write_now(fd_, {header, message_text});
      if (count < 0) return fail_locked();
      written = static_cast<size_t>(count);
    }
    if (written < size) {
      // Only the unwritten part counts toward the limit: with 200 MiB queued, a 100 MiB frame of
      // which nothing went out exceeds 256 MiB and drops the page.
      if (queued_bytes_ + size - written > kMaxQueuedBytes) {
        log_error("a page stopped reading its messages; closing its connection");
        return fail_locked();
      }
      queued_bytes_ += size - written;
      queue_.push_back(Pending{std::move(header), std::move(message_text), written, nullptr});
      start_flushing_locked();
      return;
    }
  }
  // The text of a large answer was the last copy of it in the shell.
  if (message_text.size() >= morvane::kLargeMessageBytes) {
    std::string().swap(message_text);
    morvane::release_free_memory();
  }
}

void PageWriter::attach(net::ip::tcp::socket& socket) {
  std::lock_guard lock(mutex_);
  socket_ = &socket;
  fd_ = socket.native_handle();
  executor_ = socket.get_executor();
  writable_ = true;
}

void PageWriter::take_messages() {
  std::lock_guard lock(mutex_);
  // Messages are taken only if the socket is still writable, so a connection that failed during
  // the handshake never starts taking them.
  taking_messages_ = writable_;
}

void PageWriter::stop_messages() {
  std::lock_guard lock(mutex_);
  taking_messages_ = false;
}

void PageWriter::write_stream_bytes(std::string bytes, Done done) {
  error_code outcome = net::error::broken_pipe;
  {
    std::lock_guard lock(mutex_);
    if (writable_) {
      // Beast's close frame is recognised by its first byte; after it, deliver drops messages.
      if (taking_messages_ && !bytes.empty() && static_cast<unsigned char>(bytes[0]) == kCloseFrameStart) {
        taking_messages_ = false;
      }
      size_t written = 0;
      if (queue_.empty()) {
        const ssize_t count = write_now(fd_, {bytes});
        if (count < 0) fail_locked();
        written = count < 0 ? 0 : static_cast<size_t>(count);
      }
      // writable_ is checked again because fail_locked above may have cleared it; in that case
      // done hears broken_pipe at once instead of being queued.
      if (writable_ && written < bytes.size()) {
        queued_bytes_ += bytes.size() - written;
        queue_.push_back(Pending{{}, std::move(bytes), written, std::move(done)});
        start_flushing_locked();
        return;
      }
      if (writable_) outcome = {};
    }
  }
  done(outcome);
}

void PageWriter::close() {
  std::vector<Done> dropped;
  {
    std::lock_guard lock(mutex_);
    socket_ = nullptr;
    fd_ = -1;
    executor_.reset();
    writable_ = false;
    taking_messages_ = false;
    // The bytes stay until the writer goes: a write of the queue may still
    // be under way. The handlers go now, on the strand.
    for (Pending& pending : queue_) {
      if (pending.done) dropped.push_back(std::move(pending.done));
    }
  }
}

void PageWriter::start_flushing_locked() {
  // Nothing is posted while a flush is already pending, while there is no executor (before attach
  // or after close), or once the gate is closed.
  if (flushing_ || !executor_) return;
  std::lock_guard gate_lock(gate_->mutex);
  if (!gate_->open) return;
  flushing_ = true;
  net::post(*executor_, [self = shared_from_this()] {
    try {
      self->flush();
    } catch (const std::exception& error) {
      log_error(std::string("writing to a page failed: ") + error.what());
    } catch (...) {
      log_error("writing to a page failed");
    }
  });
}

void PageWriter::fail_locked() {
  if (!writable_) return;
  writable_ = false;
  taking_messages_ = false;
  ::shutdown(fd_, SHUT_RDWR);
  // The strand answers the writes of the WebSocket layer that wait.
  start_flushing_locked();
}

std::vector<PageWriter::Done> PageWriter::abandon_locked() {
  std::vector<Done> abandoned;
  for (Pending& pending : queue_) {
    if (pending.done) abandoned.push_back(std::move(pending.done));
  }
  queue_.clear();
  queued_bytes_ = 0;
  flushing_ = false;
  return abandoned;
}

void PageWriter::write_queue_locked() {
  in_flight_.clear();
  for (const Pending& pending : queue_) {
    // Each entry adds at most two buffers, so stopping when two more would pass the limit keeps
    // one write within kMaxBuffersPerWrite.
    if (in_flight_.size() + 2 > kMaxBuffersPerWrite) break;
    // Bytes already written are skipped across header and body. With a 4-byte header, a 100-byte
    // body and 10 bytes written, the header is skipped and the body starts at offset 6.
    size_t skip = pending.written;
    for (const std::string* part : {&pending.header, &pending.body}) {
      if (skip >= part->size()) {
        skip -= part->size();
        continue;
      }
      in_flight_.push_back(net::buffer(part->data() + skip, part->size() - skip));
      skip = 0;
    }
  }
  socket_->async_write_some(in_flight_, [self = shared_from_this()](error_code error, size_t bytes) {
    try {
      self->on_flushed(error, bytes);
    } catch (const std::exception& failure) {
      log_error(std::string("writing to a page failed: ") + failure.what());
    } catch (...) {
      log_error("writing to a page failed");
    }
  });
}

void PageWriter::flush() {
  std::vector<Done> abandoned;
  {
    std::lock_guard lock(mutex_);
    // A writer closed since the post has no socket, so nothing is written and no handler is
    // answered.
    if (socket_ == nullptr) return;
    if (!writable_) {
      abandoned = abandon_locked();
    } else if (queue_.empty()) {
      flushing_ = false;
    } else {
      write_queue_locked();
    }
  }
  for (Done& done : abandoned) done(net::error::broken_pipe);
}

void PageWriter::on_flushed(error_code error, size_t bytes) {
  std::vector<Done> finished;
  std::vector<Done> abandoned;
  bool large = false;
  {
    std::lock_guard lock(mutex_);
    in_flight_.clear();
    if (socket_ == nullptr) return;  // closed meanwhile
    if (error) fail_locked();
    if (!writable_) {
      abandoned = abandon_locked();
    } else {
      queued_bytes_ -= bytes;
      // The written count is spread over the queue from its front: 150 bytes against entries with
      // 100 and 80 bytes unwritten finish the first and leave the second with 50 written.
      while (bytes > 0) {
        Pending& front = queue_.front();
        const size_t taken = std::min(bytes, front.size() - front.written);
        front.written += taken;
        bytes -= taken;
        if (front.written < front.size()) break;
        if (front.done) finished.push_back(std::move(front.done));
        large = large || front.body.size() >= morvane::kLargeMessageBytes;
        queue_.pop_front();
      }
      if (queue_.empty()) {
        flushing_ = false;
      } else {
        write_queue_locked();
      }
    }
  }
  // Handlers are called after mutex_ is released, so a handler that writes through this writer
  // again does not block on a lock already held.
  for (Done& done : finished) done({});
  for (Done& done : abandoned) done(net::error::broken_pipe);
  // The text of a large answer was the last copy of it in the shell.
  if (large) morvane::release_free_memory();
}

void beast_close_socket(PageSocket& socket) {
  socket.writer().close();
  error_code ignored;
  socket.socket().close(ignored);
}

void teardown(boost::beast::role_type role, PageSocket& socket, error_code& error) {
  socket.writer().close();
  boost::beast::websocket::teardown(role, socket.socket(), error);
}

}  // namespace shell::platform::detail
