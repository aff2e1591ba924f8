#ifndef SARN_EXPORT_H_
#define SARN_EXPORT_H_

// Marks the classes and functions that libsarn.so exports; everything else in
// the library is hidden.
#define SARN_API __attribute__((visibility("default")))

#endif  // SARN_EXPORT_H_
