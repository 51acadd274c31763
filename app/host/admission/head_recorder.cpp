#include "app/host/admission/head_recorder.h"

#include <algorithm>

namespace {

using tolvar::app::host::RecordedHead;

// An input stream that reads another and shows the bytes to a RecordedHead. It is pollable as its base
// is: libsoup reads without blocking, and waits on the stream's source.
struct TolvarHeadInput {
  GInputStream parent_instance;
  /// The connection whose input is read; closed with this stream.
  GIOStream* connection;
  GInputStream* base;
  std::shared_ptr<RecordedHead>* head;
  tolvar::app::host::HeadAnswer* answer;
  /// The request was answered from its head: libsoup reads nothing more.
  bool answered;
};

struct TolvarHeadInputClass {
  GInputStreamClass parent_class;
};

void tolvar_head_input_pollable_init(GPollableInputStreamInterface* iface);

}  // namespace

G_DEFINE_TYPE_WITH_CODE(TolvarHeadInput, tolvar_head_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, tolvar_head_input_pollable_init))

namespace {

TolvarHeadInput* head_input(gpointer stream) {
  return G_TYPE_CHECK_INSTANCE_CAST(stream, tolvar_head_input_get_type(), TolvarHeadInput);
}

gssize answered_from_head(GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED,
                      "the request was answered from its head");
  return -1;
}

// libsoup keeps a head whole however long it goes on: one longer than any page sends ends the
// connection, before it fills the memory. A head answered as it ends never reaches libsoup's parser: the
// read that would hand libsoup its end fails, as does every read after it.
gssize recorded(TolvarHeadInput* self, const void* buffer, gssize read, GError** error) {
  if (self->answered) return answered_from_head(error);
  if (read <= 0) return read;
  RecordedHead& head = **self->head;
  const bool ended_before = head.complete();
  head.take(std::string_view(static_cast<const char*>(buffer), static_cast<std::size_t>(read)));
  if (head.too_long()) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "the request's head exceeds %zu bytes",
                RecordedHead::kMaxHead);
    return -1;
  }
  if (ended_before || !head.complete() || !*self->answer) return read;
  self->answered = (*self->answer)(self->connection, head.bytes());
  return self->answered ? answered_from_head(error) : read;
}

gssize read_fn(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  TolvarHeadInput* self = head_input(stream);
  return recorded(self, buffer, g_input_stream_read(self->base, buffer, count, cancellable, error), error);
}

gboolean close_fn(GInputStream* stream, GCancellable* cancellable, GError** error) {
  return g_io_stream_close(head_input(stream)->connection, cancellable, error);
}

void finalize(GObject* object) {
  TolvarHeadInput* self = head_input(object);
  delete self->head;
  delete self->answer;
  g_object_unref(self->connection);
  G_OBJECT_CLASS(tolvar_head_input_parent_class)->finalize(object);
}

gboolean can_poll(GPollableInputStream* stream) {
  return g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(head_input(stream)->base));
}

gboolean is_readable(GPollableInputStream* stream) {
  return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(head_input(stream)->base));
}

GSource* create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* base =
      g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(head_input(stream)->base), cancellable);
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  return source;
}

gssize read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  TolvarHeadInput* self = head_input(stream);
  return recorded(self, buffer,
                  g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base), buffer, count,
                                                           nullptr, error),
                  error);
}

void tolvar_head_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = can_poll;
  iface->is_readable = is_readable;
  iface->create_source = create_source;
  iface->read_nonblocking = read_nonblocking;
}

}  // namespace

static void tolvar_head_input_class_init(TolvarHeadInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = read_fn;
  G_INPUT_STREAM_CLASS(klass)->close_fn = close_fn;
}

static void tolvar_head_input_init(TolvarHeadInput*) {}

namespace tolvar::app::host {

void RecordedHead::take(std::string_view read) {
  if (m_complete || m_too_long) return;
  // The end may straddle two reads: it is looked for from a little before the new bytes.
  const std::size_t from = m_bytes.size() > 2 ? m_bytes.size() - 2 : 0;
  // One byte past the bound tells a head that goes on past it.
  m_bytes.append(read.substr(0, kMaxHead + 1 - m_bytes.size()));
  // libsoup passes over empty lines before the request line.
  const std::size_t start = std::min(m_bytes.find_first_not_of("\r\n"), m_bytes.size());
  for (std::size_t at = m_bytes.find('\n', std::max(from, start)); at != std::string::npos;
       at = m_bytes.find('\n', at + 1)) {
    const std::string_view rest = std::string_view(m_bytes).substr(at + 1);
    const std::size_t empty_line = rest.starts_with("\n") ? 1 : rest.starts_with("\r\n") ? 2 : 0;
    if (empty_line == 0) continue;
    const std::size_t end = at + 1 + empty_line;
    m_complete = end <= kMaxHead;
    m_too_long = !m_complete;
    m_bytes.resize(std::min(end, m_bytes.size()));
    return;
  }
  m_too_long = m_bytes.size() > kMaxHead;
}

base::glib::ObjectPtr<GIOStream> recording_stream(GIOStream* connection, std::shared_ptr<RecordedHead> head,
                                                  HeadAnswer answer) {
  auto* input = head_input(g_object_new(tolvar_head_input_get_type(), nullptr));
  input->connection = G_IO_STREAM(g_object_ref(connection));
  input->base = g_io_stream_get_input_stream(connection);
  input->head = new std::shared_ptr<RecordedHead>(std::move(head));
  input->answer = new HeadAnswer(std::move(answer));
  base::glib::ObjectPtr<GIOStream> stream(
      g_simple_io_stream_new(G_INPUT_STREAM(input), g_io_stream_get_output_stream(connection)));
  g_object_unref(input);
  return stream;
}

}  // namespace tolvar::app::host
