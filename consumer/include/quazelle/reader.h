/* The Quazelle reader library: the consumer's side of the audio and MIDI
 * bridge regions, for any language that can call C.
 *
 * A consumer opens both regions, keeps capture open by moving the audio
 * region's deadline forward, and reads the audio ring and the MIDI ring
 * with a reader each. The plug-ins never wait for it: the readers tell new
 * frames and events from lost and half-written ones, and report each kind.
 *
 *   qzr_regions* regions;
 *   qzr_regions_open(QZR_CREATE_OR_OPEN, &regions, NULL, 0);
 *   qzr_capture_create(regions, &capture);
 *   qzr_audio_reader_create(regions, &audio);
 *   qzr_midi_reader_create(regions, &midi);
 *   qzr_audio_reader_start(audio);  qzr_midi_reader_start(midi);
 *   loop: qzr_capture_keep_open(capture, qzr_tick_ms(), NULL);
 *         qzr_audio_reader_wait(audio, frames, timeout_ms, &result);
 *         qzr_audio_reader_read(...);  then  qzr_midi_reader_read(...);
 *   qzr_capture_close(capture, NULL);  destroy the handles.
 *
 * No function throws. None blocks but the two waits (qzr_wait_for_owner,
 * qzr_audio_reader_wait), which sleep until what they wait for comes or
 * their timeout passes, and qzr_regions_open, which may wait a moment for
 * another process that is creating a region. A reader allocates only when
 * asked for more than ever before. Functions that can fail return a qzr_status;
 * qzr_status_message() says what each means. Handles are opaque; a reader
 * or capture handle keeps its regions mapped, so the regions handle may be
 * closed before them. One handle is used by one thread at a time; separate
 * handles may be used from separate threads.
 *
 * Structs are plain, fixed-layout and passed by pointer: fields are never
 * reordered within a major version. */
#ifndef QUAZELLE_READER_H
#define QUAZELLE_READER_H

#include <stddef.h>
#include <stdint.h>

#define QZR_VERSION_MAJOR 1
#define QZR_VERSION_MINOR 2
#define QZR_VERSION_PATCH 0
/* The version this header declares, encoded as qzr_version() returns it. */
#define QZR_VERSION ((QZR_VERSION_MAJOR << 16) | (QZR_VERSION_MINOR << 8) | QZR_VERSION_PATCH)

/* Only the library's own build marks its names for export. A program calls
 * the functions through the DLL's import library or links the static
 * library with the same header: no data is exported, so no dllimport is
 * needed on either side. */
#if defined(QZR_BUILDING_LIBRARY)
#  if defined(_WIN32)
#    define QZR_API __declspec(dllexport)
#  else
#    define QZR_API __attribute__((visibility("default")))
#  endif
#else
#  define QZR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum qzr_status {
  QZR_OK = 0,
  QZR_INVALID_ARGUMENT = 1,   /* a null handle or pointer where one is needed, or an
                                 enumerated argument that is none of its values */
  QZR_REGION_ABSENT = 2,      /* QZR_EXISTING_ONLY: a region does not exist yet */
  QZR_REGION_UNAVAILABLE = 3, /* a region cannot be created, opened or mapped, or
                                 (POSIX) another process has truncated it since:
                                 a call that touches a region past its new end
                                 returns this and hands out nothing it read */
  QZR_OUT_OF_MEMORY = 4,
  QZR_INTERNAL_ERROR = 5,     /* a fault inside the library; nothing was changed */
  QZR_REGION_INVALID = 6      /* (1.2) the audio region holds what no plug-in writes:
                                 its write index moved further than any owner writes
                                 in the time since the last read, a ring included
                                 (a damaged region, or another program writing it).
                                 Nothing was read and the reader stands where it
                                 stood; the region is not to be trusted. */
} qzr_status;

/* The library's version: (major << 16) | (minor << 8) | patch. A program
 * built with a header of the same major version can use it. */
QZR_API uint32_t qzr_version(void);
QZR_API const char* qzr_version_string(void);

/* A fixed English sentence for every status; "unknown status" for others.
 * Never null. */
QZR_API const char* qzr_status_message(qzr_status status);

/* The tick every party compares: milliseconds since the system started
 * (GetTickCount64 on Windows). Pass it as now_ms below. */
QZR_API uint64_t qzr_tick_ms(void);

/* ---- Regions ---------------------------------------------------------- */

typedef struct qzr_regions qzr_regions;

typedef enum qzr_open_mode {
  /* Create each region zero-filled if absent, open it if present: what a
   * capturing consumer does, so that it may start before or after Max. */
  QZR_CREATE_OR_OPEN = 0,
  /* Open only regions that exist: looking never brings one into being. */
  QZR_EXISTING_ONLY = 1
} qzr_open_mode;

/* Opens and maps both regions. On failure *regions is null and, if detail
 * is not null, detail[0 .. detail_size) receives a NUL-terminated sentence
 * naming the region and why, or the invalid argument (cut short to fit).
 * POSIX: the views are guarded against another process truncating the
 * objects (see docs/consumers.md), and a process has room for 32 handles
 * open at once; past them this returns QZR_REGION_UNAVAILABLE. */
QZR_API qzr_status qzr_regions_open(qzr_open_mode mode, qzr_regions** regions, char* detail, size_t detail_size);
/* Null is allowed. Readers and capture handles made from it stay valid. */
QZR_API void qzr_regions_close(qzr_regions* regions);

/* ---- Header snapshots -------------------------------------------------- */

/* Every word of a header as it stood at one moment: the header is read
 * twice and kept when both reads agree; consistent is 0 when a writer kept
 * them from agreeing over several tries (the last copy is returned). */
typedef struct qzr_audio_header {
  uint64_t magic;            /* 0x515A4D41494E3031 ("QZMAIN01") once claimed */
  int64_t sample_rate;       /* Hz */
  uint64_t write_index;      /* frames written since the owner claimed */
  uint64_t heartbeat;        /* tick of the owner's last block; 0 released */
  uint64_t capture_deadline; /* tick up to which capture is open; 0 closed */
  uint64_t owner_token;      /* 0: no owner */
  int64_t frame_total;       /* frames the owning instance has processed */
  int32_t consistent;
  int32_t reserved;
} qzr_audio_header;

#define QZR_MIDI_PORTS 8

typedef struct qzr_midi_header {
  uint64_t magic;            /* 0x515A4D4944493031 ("QZMIDI01") */
  uint64_t next_sequence;    /* events ever posted */
  uint64_t accepted_owner;   /* the owner token MIDI is open for */
  int64_t port_count[QZR_MIDI_PORTS]; /* live qzmidi objects, port 1 first */
  int32_t consistent;
  int32_t reserved;
} qzr_midi_header;

QZR_API qzr_status qzr_audio_header_snapshot(const qzr_regions* regions, qzr_audio_header* header);
QZR_API qzr_status qzr_midi_header_snapshot(const qzr_regions* regions, qzr_midi_header* header);

/* ---- Owner liveness ---------------------------------------------------- */

/* The protocol's two limits, in ticks (ms). An owner whose heartbeat is
 * QZR_OWNER_STALE_MS or more old may be displaced by another qzmain~, so it
 * no longer counts as live; audio is written only while the capture deadline
 * lies no more than QZR_CAPTURE_WINDOW_MS ahead of now. */
#define QZR_OWNER_STALE_MS 1500
#define QZR_CAPTURE_WINDOW_MS 3000

/* 1 when the header names an owner (owner_token not 0, heartbeat not 0)
 * whose heartbeat is less than QZR_OWNER_STALE_MS older than now_ms, as
 * the plug-ins judge it (a signed difference: a heartbeat a little ahead of
 * this process's tick is fresh); 0 otherwise, and for null. */
QZR_API int qzr_owner_is_live(const qzr_audio_header* header, uint64_t now_ms);

/* ---- Capture control --------------------------------------------------- */

/* Audio is written only while the deadline lies between now and 3 s ahead;
 * keep_open writes now + 1 s, again every 250 ms, and accepts the current
 * owner for MIDI. A consumer that stops calling it closes capture by
 * itself within a second. */
typedef struct qzr_capture qzr_capture;

QZR_API qzr_status qzr_capture_create(qzr_regions* regions, qzr_capture** capture);
/* Call every turn of the read loop. *wrote (if not null) is 1 when the
 * deadline was written this time. */
QZR_API qzr_status qzr_capture_keep_open(qzr_capture* capture, uint64_t now_ms, int* wrote);
/* Closes capture if the deadline is still the one written here (another
 * consumer's is left alone). *was_ours (if not null) is 1 when it was. */
QZR_API qzr_status qzr_capture_close(qzr_capture* capture, int* was_ours);
/* 1 while this handle holds capture open, 0 otherwise (and for null). */
QZR_API int qzr_capture_is_open(const qzr_capture* capture);
/* The owner token this handle accepted for MIDI; 0 none. */
QZR_API uint64_t qzr_capture_accepted_owner(const qzr_capture* capture);
/* Closes capture as qzr_capture_close does, then frees. Null is allowed. */
QZR_API void qzr_capture_destroy(qzr_capture* capture);

/* ---- Audio ------------------------------------------------------------- */

typedef struct qzr_frame {
  float left;
  float right;
} qzr_frame;

typedef struct qzr_audio_read {
  uint64_t first_frame;   /* frames[0] is this frame of owner's stream */
  uint64_t frames;        /* frames[0 .. frames) were filled */
  uint64_t lost;          /* frames just before first_frame that are gone */
  uint64_t owner;         /* the owner whose stream first_frame counts in */
  int32_t owner_changed;  /* 1: nothing returned; now at frame 0 of owner's stream
                             (owner 0: the old owner released the region) */
  int32_t reserved;
} qzr_audio_read;

typedef struct qzr_audio_reader qzr_audio_reader;

QZR_API qzr_status qzr_audio_reader_create(qzr_regions* regions, qzr_audio_reader** reader);
/* Follows the current owner from its current write index: frames written
 * before are not returned. */
QZR_API qzr_status qzr_audio_reader_start(qzr_audio_reader* reader);
/* Copies the oldest new frames, at most capacity (up to 524,288 a call),
 * and leaves the rest for the next call. frames may be null when capacity
 * is 0. The frames are copied straight into frames, whose entries past those
 * returned, up to capacity, may be overwritten. A call that fails (a region
 * truncated meanwhile, QZR_REGION_UNAVAILABLE; an index no owner can have
 * written, QZR_REGION_INVALID) leaves *result and the reader as they were:
 * once the cause is gone, the next call goes on where this one would have.
 * A truncation loses what lay past the object's new end: after one, the
 * frames published before the object was whole again are counted lost,
 * not returned (they may be zeros). */
QZR_API qzr_status qzr_audio_reader_read(qzr_audio_reader* reader, qzr_frame* frames, size_t capacity,
                                         qzr_audio_read* result);
/* The next stream frame to return, and the owner followed (0 for null). */
QZR_API uint64_t qzr_audio_reader_position(const qzr_audio_reader* reader);
QZR_API uint64_t qzr_audio_reader_owner(const qzr_audio_reader* reader);
QZR_API void qzr_audio_reader_destroy(qzr_audio_reader* reader);

/* ---- Waiting ----------------------------------------------------------- */

/* What ended a wait. */
typedef enum qzr_wait_result {
  QZR_WAIT_READY = 0,         /* what was waited for is there */
  QZR_WAIT_OWNER_CHANGED = 1, /* the owner the reader follows is gone: another
                                 claimed the region, or it released it */
  QZR_WAIT_TIMED_OUT = 2      /* timeout_ms passed first */
} qzr_wait_result;

/* A wait looks at the audio header, then sleeps this many ms (less when the
 * timeout is nearer) before it looks again: it never spins. */
#define QZR_WAIT_STEP_MS 2

/* Waits until the audio region has a live owner (qzr_owner_is_live) that has
 * told its sample rate, or until timeout_ms have passed (0: look once).
 * *result says which; *header (if not null) receives the last snapshot, the
 * live owner's on QZR_WAIT_READY. */
QZR_API qzr_status qzr_wait_for_owner(const qzr_regions* regions, uint32_t timeout_ms, qzr_audio_header* header,
                                      qzr_wait_result* result);
/* Waits until at least min_frames frames can be read: the owner the reader
 * follows has written that many past the reader's position (a read then
 * returns them, or counts as lost those the ring overwrote meanwhile); or
 * until that owner is gone (the next read reports the change); or until
 * timeout_ms have passed (0: look once). *result says which. min_frames 0 is
 * met at once; more than 524,288 (what one read returns) is
 * QZR_INVALID_ARGUMENT. */
QZR_API qzr_status qzr_audio_reader_wait(qzr_audio_reader* reader, uint64_t min_frames, uint32_t timeout_ms,
                                         qzr_wait_result* result);

/* ---- The audio clock --------------------------------------------------- */

/* The system clock that consumers time video frames and other events on, in
 * nanoseconds: QueryPerformanceCounter scaled to ns on Windows,
 * CLOCK_MONOTONIC on Linux. */
QZR_API int64_t qzr_clock_ns(void);

/* How the owner's frames map to that clock. From the first
 * qzr_audio_reader_clock on, the library polls the region's write index from
 * a thread of its own, on a jittered schedule of about 2,000 polls a second
 * (a few atomic loads and two clock reads each), so that the estimate does
 * not depend on how, or how often, the caller reads; qzr_audio_reader_destroy
 * stops the thread. A reader that never asks for the clock has no thread.
 * The audio device's crystal is not the system's, so frames drift against
 * the system clock by ppm; the estimate follows it over a window of 10 s.
 * Both uncertainties are standard deviations measured on that window: the
 * error lies within two of them about 95% of the time. */
typedef struct qzr_audio_clock {
  int32_t valid;              /* 1 once the window spans enough to say and ppm is known within 500; else the figures are 0 */
  int32_t reserved;
  uint64_t resets;            /* times the estimate started again (owner change, gap, rate change) */
  uint64_t owner;             /* the stream's owner token */
  int64_t nominal_rate;       /* the owner's sample rate, Hz */
  uint64_t observations;      /* polls in the window that saw new frames */
  double span_seconds;        /* the window's length */
  double rate_hz;             /* frames per second of system time */
  double ppm;                 /* (rate_hz / nominal_rate - 1) * 1e6 */
  double ppm_uncertainty;     /* one standard deviation of ppm */
  uint64_t anchor_frame;      /* the device's line places frame anchor_frame (the newest seen) */
  int64_t anchor_ns;          /* at this qzr_clock_ns() time (a fit, not one block's publish), */
  double ns_per_frame;        /* and each further frame adds this */
  double time_uncertainty_ns; /* one standard deviation of anchor_ns, in ns */
} qzr_audio_clock;

/* The reader's current estimate; the first call starts keeping it. */
QZR_API qzr_status qzr_audio_reader_clock(qzr_audio_reader* reader, qzr_audio_clock* clock);
/* The qzr_clock_ns() time at which frame was (or, a little ahead, will be)
 * published, by a valid estimate. QZR_INVALID_ARGUMENT for a null pointer,
 * an estimate that is not valid (or whose ns_per_frame is under 1 or not a
 * finite number), or a time beyond the clock's 64 bits. (Since 1.2.) */
QZR_API qzr_status qzr_audio_clock_time(const qzr_audio_clock* clock, uint64_t frame, int64_t* ns);
/* The frame published at qzr_clock_ns() time ns: the last frame whose
 * qzr_audio_clock_time is at or before ns, so that a round trip gives the
 * frame back exactly; 0 before the stream's frame 0. QZR_INVALID_ARGUMENT as
 * for qzr_audio_clock_time, and for a frame beyond 64 bits. (Since 1.2.) */
QZR_API qzr_status qzr_audio_clock_frame(const qzr_audio_clock* clock, int64_t ns, uint64_t* frame);
/* The same two without a status, valid or not: 0 for null, for such an
 * ns_per_frame, and where the answer is out of range. */
QZR_API int64_t qzr_audio_clock_time_of_frame(const qzr_audio_clock* clock, uint64_t frame);
QZR_API uint64_t qzr_audio_clock_frame_at(const qzr_audio_clock* clock, int64_t ns);

/* ---- MIDI -------------------------------------------------------------- */

typedef struct qzr_midi_event {
  uint64_t sequence;
  uint64_t owner;     /* the audio owner token when it was posted */
  uint64_t position;  /* frame of that owner's stream where it arrived */
  uint8_t port;       /* 1 to 8 */
  uint8_t status;     /* 0x80 to 0xEF, channel included */
  uint8_t data1;
  uint8_t data2;      /* 0 for messages with one data byte */
  uint32_t reserved;
} qzr_midi_event;

typedef struct qzr_midi_read {
  uint64_t events;       /* events[0 .. events), in sequence order */
  uint64_t overwritten;  /* lost to the ring lapping the reader */
  uint64_t skipped;      /* slots a writer left half-written for 100 ms */
  int32_t waiting;       /* 1: stopped at a slot still being written */
  uint32_t rejected;     /* (1.2) committed events with a field no plug-in writes (a port
                            outside 1 to 8, a status outside 0x80 to 0xEF, a data byte
                            above 0x7F, a second data byte for a one-byte message):
                            not returned, counted here. A 1.1 library leaves it 0. */
} qzr_midi_read;

typedef struct qzr_midi_reader qzr_midi_reader;

QZR_API qzr_status qzr_midi_reader_create(qzr_regions* regions, qzr_midi_reader** reader);
/* Starts at the current next sequence: events posted before are not read. */
QZR_API qzr_status qzr_midi_reader_start(qzr_midi_reader* reader);
/* Copies new events, at most capacity; read again while events == capacity.
 * events may be null when capacity is 0. A call that fails leaves *result
 * and the reader as they were. */
QZR_API qzr_status qzr_midi_reader_read(qzr_midi_reader* reader, qzr_midi_event* events, size_t capacity,
                                        uint64_t now_ms, qzr_midi_read* result);
QZR_API uint64_t qzr_midi_reader_next_sequence(const qzr_midi_reader* reader);
QZR_API void qzr_midi_reader_destroy(qzr_midi_reader* reader);

#ifdef __cplusplus
}
#endif

#endif /* QUAZELLE_READER_H */
