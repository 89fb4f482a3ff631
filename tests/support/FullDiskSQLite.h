#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>

#include "platform/sqlite/SQLiteConnection.h"

namespace kestrova::testing {

// A full disk for SQLite without a small file system: while it is in place, SQLite's default file
// layer, and the layer of connections that keep their file to this process
// (SQLiteConnection::thisProcessOnlyLayer), are ones whose writes fail with SQLITE_FULL whenever
// `full` is set; everything else passes through to the real ones. Connections opened before it
// was made keep the real layers. One at a time; made and dropped on one thread.
class FullDiskSQLite {
 public:
  FullDiskSQLite() {
    // Registered second, so that a lookup by name finds it before the real layer of that name.
    shadow(exclusive_, sqlite3_vfs_find(SQLiteConnection::thisProcessOnlyLayer), SQLiteConnection::thisProcessOnlyLayer,
           false);
    shadow(standard_, sqlite3_vfs_find(nullptr), "kestrova-full-disk", true);
  }
  ~FullDiskSQLite() {
    sqlite3_vfs_unregister(&standard_.vfs);
    sqlite3_vfs_unregister(&exclusive_.vfs);
    sqlite3_vfs_register(standard_.real, 1);
  }
  FullDiskSQLite(const FullDiskSQLite&) = delete;
  FullDiskSQLite& operator=(const FullDiskSQLite&) = delete;

  void setFull(bool full) { full_ = full; }
  // Writes refused since the last call.
  int takeRefusedWrites() { return refused_.exchange(0); }

 private:
  // The real file's state lives right after this header, in the same allocation.
  struct File {
    sqlite3_file base;
    FullDiskSQLite* owner;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real(); }

  // One real layer and the layer that stands in for it.
  struct Layer {
    FullDiskSQLite* owner = nullptr;
    sqlite3_vfs* real = nullptr;
    sqlite3_vfs vfs{};
  };

  void shadow(Layer& layer, sqlite3_vfs* real, const char* name, bool makeDefault) {
    layer.owner = this;
    layer.real = real;
    layer.vfs = *real;
    layer.vfs.zName = name;
    layer.vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    layer.vfs.pAppData = &layer;
    layer.vfs.xOpen = &open;
    sqlite3_vfs_register(&layer.vfs, makeDefault ? 1 : 0);
  }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    const auto* layer = static_cast<const Layer*>(vfs->pAppData);
    auto* wrapped = reinterpret_cast<File*>(file);
    std::memset(wrapped, 0, sizeof(File));
    wrapped->owner = layer->owner;
    const int result = layer->real->xOpen(layer->real, name, wrapped->real(), flags, outFlags);
    // Only an opened real file is closed through these methods.
    wrapped->base.pMethods = wrapped->real()->pMethods != nullptr ? &methods : nullptr;
    return result;
  }

  static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    FullDiskSQLite* owner = reinterpret_cast<File*>(file)->owner;
    if (owner->full_) {
      owner->refused_ += 1;
      return SQLITE_FULL;
    }
    return real(file)->pMethods->xWrite(real(file), data, amount, offset);
  }

  static constexpr sqlite3_io_methods methods = {
      3,
      [](sqlite3_file* file) { return real(file)->pMethods->xClose(real(file)); },
      [](sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
        return real(file)->pMethods->xRead(real(file), data, amount, offset);
      },
      &write,
      [](sqlite3_file* file, sqlite3_int64 size) { return real(file)->pMethods->xTruncate(real(file), size); },
      [](sqlite3_file* file, int flags) { return real(file)->pMethods->xSync(real(file), flags); },
      [](sqlite3_file* file, sqlite3_int64* size) { return real(file)->pMethods->xFileSize(real(file), size); },
      [](sqlite3_file* file, int lock) { return real(file)->pMethods->xLock(real(file), lock); },
      [](sqlite3_file* file, int lock) { return real(file)->pMethods->xUnlock(real(file), lock); },
      [](sqlite3_file* file, int* held) { return real(file)->pMethods->xCheckReservedLock(real(file), held); },
      [](sqlite3_file* file, int operation, void* argument) {
        return real(file)->pMethods->xFileControl(real(file), operation, argument);
      },
      [](sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); },
      [](sqlite3_file* file) { return real(file)->pMethods->xDeviceCharacteristics(real(file)); },
      [](sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
        return real(file)->pMethods->xShmMap(real(file), region, size, extend, memory);
      },
      [](sqlite3_file* file, int offset, int count, int flags) {
        return real(file)->pMethods->xShmLock(real(file), offset, count, flags);
      },
      [](sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); },
      [](sqlite3_file* file, int deleteFlag) { return real(file)->pMethods->xShmUnmap(real(file), deleteFlag); },
      [](sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
        // No memory-mapped reads: every page goes through xRead.
        (void)file, (void)offset, (void)amount;
        *pointer = nullptr;
        return SQLITE_OK;
      },
      [](sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
        (void)file, (void)offset, (void)pointer;
        return SQLITE_OK;
      },
  };

  Layer exclusive_;
  Layer standard_;
  std::atomic<bool> full_{false};
  std::atomic<int> refused_{0};
};

}  // namespace kestrova::testing
