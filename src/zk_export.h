// Marks a function that the program file exports under its plain C name.
#ifndef ZK_EXPORT_H
#define ZK_EXPORT_H

#if defined(_WIN32)
#define ZK_EXPORT __declspec(dllexport)
#else
#define ZK_EXPORT __attribute__((visibility("default")))
#endif

#endif
