/*
 * Keeps one mutex and one pair of table pointers for the process, hands out their addresses
 * without locking, and ties them to the module registry: registration prepares the mutex, shutdown
 * frees the tables.
 */
#include "core/file/inode_module.h"

#include "core/lock/mutex.h"
#include "core/module/module_registry.h"

namespace Corvalen::Inode {
namespace {

pthread_mutex_t g_mutex;         // initialised by RegisterInodeModule; never destroyed
constinit InodeTables g_tables;  // under g_mutex

}  // namespace

pthread_mutex_t* GetMutex() {
    return &g_mutex;
}

InodeTables* GetTables() {
    return &g_tables;
}

}  // namespace Corvalen::Inode

namespace Corvalen::File {

void RegisterInodeModule() {
    Using::Acquire(Inode::kModuleName);
    Using::SetShutdownCallback(Inode::kModuleName, &ShutdownInodeModule);
    Lock::InitRecursiveMutex(Inode::GetMutex());
    Using::AddDependency("Corvalen::File", Inode::kModuleName);
    Using::AddDependency(Inode::kModuleName, "Corvalen::Memory");
}

void ShutdownInodeModule() {
    Lock::LockMutex(Inode::GetMutex());
    Inode::InodeTables* tables = Inode::GetTables();
    delete tables->byName;
    // Nulling each pointer makes a repeated shutdown harmless, because deleting null does nothing.
    tables->byName = nullptr;
    delete tables->byPath;
    tables->byPath = nullptr;
    Lock::UnlockMutex(Inode::GetMutex());
}

}  // namespace Corvalen::File
