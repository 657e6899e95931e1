// Classes ByteArray, ByteView, TarnString, StringFactory, Log, LogSrc and LogDest: bytes, strings and logs.
