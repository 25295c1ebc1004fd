/* A consumer in C: opens both bridge regions, keeps capture open, reads
 * SECONDS of audio and the MIDI events that arrive meanwhile, and prints
 * each event (at its frame of the capture) and a summary at the end.
 *
 *   read_capture [SECONDS]        (default 5)
 *
 * Exit status: 0 read to the end, 1 the library or the regions failed
 * (among them a region that another process truncated, or whose write
 * index no plug-in wrote: nothing more is read from it), 2 bad command line, 3 no audio owner within 10 s, 4 the audio stopped
 * (the owner changed or went quiet) before the end. */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <quazelle/reader.h>

#ifdef _WIN32
#include <windows.h>
static void sleep_ms(unsigned ms) { Sleep(ms); }
#else
#include <time.h>
static void sleep_ms(unsigned ms) {
  struct timespec t = {0, (long)ms * 1000000L};
  nanosleep(&t, NULL);
}
#endif

/* A turn waits for a chunk of frames, but no longer than kTurnMs: capture
 * must be kept open every 250 ms, and MIDI read meanwhile. */
enum { kFrameChunk = 4096, kEventChunk = 256, kTurnMs = 100 };
static const uint32_t kOwnerTimeoutMs = 10000;
static const int64_t kQuietMs = 2000;

typedef struct {
  double min, max, sum_squares;
} channel_stats;

static void add_sample(channel_stats* c, float v) {
  if (v < c->min) c->min = v;
  if (v > c->max) c->max = v;
  c->sum_squares += (double)v * v;
}

/* The events of the capture, in sequence order, grown as they come. */
typedef struct {
  qzr_midi_event* events;
  size_t count, capacity;
} event_list;

static int keep(event_list* list, const qzr_midi_event* e) {
  if (list->count == list->capacity) {
    const size_t capacity = list->capacity == 0 ? 1024 : 2 * list->capacity;
    qzr_midi_event* grown = realloc(list->events, capacity * sizeof *grown);
    if (grown == NULL) return 0;
    list->events = grown;
    list->capacity = capacity;
  }
  list->events[list->count++] = *e;
  return 1;
}

static int64_t since(uint64_t now, uint64_t then) { return (int64_t)(now - then); } /* ticks compare signed */

int main(int argc, char** argv) {
  double seconds = 5;
  if (argc > 2 || (argc == 2 && (seconds = strtod(argv[1], NULL)) <= 0)) {
    fprintf(stderr, "usage: read_capture [SECONDS]\n");
    return 2;
  }
  if (qzr_version() >> 16 != QZR_VERSION_MAJOR) {
    fprintf(stderr, "read_capture: library %s does not match the header's major version\n", qzr_version_string());
    return 1;
  }
  printf("quazelle reader %s\n", qzr_version_string());

  char detail[256];
  qzr_regions* regions = NULL;
  qzr_status status = qzr_regions_open(QZR_CREATE_OR_OPEN, &regions, detail, sizeof detail);
  if (status != QZR_OK) {
    fprintf(stderr, "read_capture: %s: %s\n", qzr_status_message(status), detail);
    return 1;
  }

  /* Wait for a live owner (one whose heartbeat is fresher than
   * QZR_OWNER_STALE_MS) that has told its sample rate. */
  qzr_audio_header h;
  qzr_wait_result waited;
  if ((status = qzr_wait_for_owner(regions, kOwnerTimeoutMs, &h, &waited)) != QZR_OK) {
    fprintf(stderr, "read_capture: %s\n", qzr_status_message(status));
    return 1;
  }
  if (waited != QZR_WAIT_READY) {
    fprintf(stderr, "read_capture: no audio owner: is a patch with qzmain~ running with audio on?\n");
    qzr_regions_close(regions);
    return 3;
  }
  const uint64_t target = (uint64_t)llround(seconds * (double)h.sample_rate);
  printf("owner 0x%016" PRIX64 ": %" PRId64 " Hz\n", h.owner_token, h.sample_rate);

  qzr_capture* capture = NULL;
  qzr_audio_reader* audio = NULL;
  qzr_midi_reader* midi = NULL;
  if ((status = qzr_capture_create(regions, &capture)) != QZR_OK ||
      (status = qzr_audio_reader_create(regions, &audio)) != QZR_OK ||
      (status = qzr_midi_reader_create(regions, &midi)) != QZR_OK) {
    fprintf(stderr, "read_capture: %s\n", qzr_status_message(status));
    return 1;
  }
  /* Positions first, then open: everything written once capture is open is new. */
  qzr_audio_reader_start(audio);
  qzr_midi_reader_start(midi);
  const uint64_t owner = qzr_audio_reader_owner(audio);
  const uint64_t first = qzr_audio_reader_position(audio); /* stream frame of capture frame 0 */
  qzr_capture_keep_open(capture, qzr_tick_ms(), NULL);

  static qzr_frame frames[kFrameChunk];
  static qzr_midi_event events[kEventChunk];
  event_list kept = {NULL, 0, 0};
  channel_stats left = {INFINITY, -INFINITY, 0}, right = {INFINITY, -INFINITY, 0};
  uint64_t captured = 0, lost = 0, event_count = 0, overwritten = 0, skipped = 0, outside = 0;
  const char* stopped = NULL;
  qzr_status failed = QZR_OK; /* a read the library refused: the capture stops there */
  uint64_t last_audio = qzr_tick_ms();
  int last_turn = 0;
  while (!last_turn) {
    const uint64_t now = qzr_tick_ms();
    qzr_capture_keep_open(capture, now, NULL);
    /* Audio before MIDI: an event stamped inside a block read is then visible. */
    qzr_audio_read a;
    do {
      if ((failed = qzr_audio_reader_read(audio, frames, kFrameChunk, &a)) != QZR_OK) break;
      if (a.owner_changed) {
        stopped = "the audio owner changed";
        break;
      }
      if (a.frames != 0) last_audio = now;
      /* The capture keeps the stream's timeline: lost frames count as frames. */
      const uint64_t gone = a.lost < target - captured ? a.lost : target - captured;
      lost += gone;
      captured += gone;
      for (uint64_t k = 0; k < a.frames && captured < target; ++k, ++captured) {
        add_sample(&left, frames[k].left);
        add_sample(&right, frames[k].right);
      }
    } while (a.frames == kFrameChunk && captured < target);
    if (stopped == NULL && since(now, last_audio) >= kQuietMs) stopped = "no audio arrived for 2 s";
    if (failed != QZR_OK) break;
    last_turn = stopped != NULL || captured >= target;

    /* An event may come before the block it is stamped on (it is posted
     * between blocks): keep every event of this stream and judge it at the
     * end, against the frames that were read. On the last turn, a slot still
     * being written is waited for (the reader gives up on it after 100 ms). */
    qzr_midi_read m;
    do {
      if ((failed = qzr_midi_reader_read(midi, events, kEventChunk, qzr_tick_ms(), &m)) != QZR_OK) break;
      overwritten += m.overwritten;
      skipped += m.skipped;
      for (uint64_t i = 0; i < m.events; ++i) {
        if (events[i].owner != owner || events[i].position < first) {
          ++outside;
        } else if (!keep(&kept, &events[i])) {
          fprintf(stderr, "read_capture: out of memory for MIDI events\n");
          return 1;
        }
      }
      if (last_turn && m.waiting) sleep_ms(1);
    } while (m.events == kEventChunk || (last_turn && m.waiting));
    if (failed != QZR_OK) break;
    if (!last_turn) {
      /* Sleeps until the next chunk (or the rest) can be read; an owner
       * change ends it at once, and the next read reports it. */
      const uint64_t rest = target - captured;
      qzr_audio_reader_wait(audio, rest < kFrameChunk ? rest : kFrameChunk, kTurnMs, &waited);
    }
  }
  qzr_capture_destroy(capture); /* closes capture */
  if (failed != QZR_OK) {
    /* Nothing read from such a region is to be trusted, and no summary is
     * made of it. */
    fprintf(stderr, "read_capture: stopped after %" PRIu64 " frames: %s\n", captured, qzr_status_message(failed));
    free(kept.events);
    qzr_midi_reader_destroy(midi);
    qzr_audio_reader_destroy(audio);
    qzr_regions_close(regions);
    return 1;
  }

  for (size_t i = 0; i < kept.count; ++i) {
    const qzr_midi_event* e = &kept.events[i];
    if (e->position - first >= captured) { /* past the last frame read */
      ++outside;
      continue;
    }
    ++event_count;
    printf("event %" PRIu64 " port %u: %02X %02X %02X\n", e->position - first, e->port, e->status, e->data1,
           e->data2);
  }
  free(kept.events);
  qzr_midi_reader_destroy(midi);
  qzr_audio_reader_destroy(audio);
  qzr_regions_close(regions);

  const double n = captured > lost ? (double)(captured - lost) : 1;
  printf("frames %" PRIu64 " (%.3f s at %" PRId64 " Hz), lost %" PRIu64 "\n", captured,
         (double)captured / (double)h.sample_rate, h.sample_rate, lost);
  printf("left: min %.6f max %.6f rms %.6f\n", left.min, left.max, sqrt(left.sum_squares / n));
  printf("right: min %.6f max %.6f rms %.6f\n", right.min, right.max, sqrt(right.sum_squares / n));
  printf("events %" PRIu64 ", overwritten %" PRIu64 ", skipped %" PRIu64 ", outside %" PRIu64 "\n", event_count,
         overwritten, skipped, outside);
  if (stopped != NULL) {
    fprintf(stderr, "read_capture: stopped early: %s\n", stopped);
    return 4;
  }
  return 0;
}
