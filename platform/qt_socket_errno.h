#pragma once
// QAbstractSocket reports its own error kinds and a translated text; the layer reports the
// system's code and text, so each kind goes back to the errno that causes it.
#include <QAbstractSocket>
#include <cerrno>

inline int ErrnoOfSocketError(QAbstractSocket::SocketError e) {
  switch (e) {
    case QAbstractSocket::ConnectionRefusedError:
      return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
      return ECONNRESET;
    case QAbstractSocket::HostNotFoundError:
      return EHOSTUNREACH;
    case QAbstractSocket::SocketAccessError:
      return EACCES;
    case QAbstractSocket::SocketResourceError:
      return ENOBUFS;
    case QAbstractSocket::SocketTimeoutError:
      return ETIMEDOUT;
    case QAbstractSocket::DatagramTooLargeError:
      return EMSGSIZE;
    case QAbstractSocket::NetworkError:
      return ENETUNREACH;
    case QAbstractSocket::AddressInUseError:
      return EADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError:
      return EADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError:
      return EAFNOSUPPORT;
    case QAbstractSocket::OperationError:
      return EINVAL;
    case QAbstractSocket::TemporaryError:
      return EAGAIN;
    default:
      return EIO;
  }
}
