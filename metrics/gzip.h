#pragma once

#include <QByteArray>

// Whether a request's Accept-Encoding accepts gzip: `gzip` (or `x-gzip`) with a q above
// 0, or else `*` with a q above 0.
[[nodiscard]] bool acceptsGzip(const QByteArray &acceptEncoding);

// `data` as one gzip member (RFC 1952) at zlib's fastest level; empty when zlib fails.
[[nodiscard]] QByteArray gzipped(const QByteArray &data);
