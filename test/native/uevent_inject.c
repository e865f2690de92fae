/*
 * Sends device events to the udev netlink multicast group in the format that
 * libudev's monitor receives from the udev daemon: the "libudev" header with
 * its magic and filter hashes, then the KEY=VALUE properties, NUL-separated.
 *
 *   uevent_inject [-n COUNT] KEY=VALUE... [-- [-n COUNT] KEY=VALUE...]...
 *
 * Each group is one event, sent COUNT times (default 1); groups go out in the
 * order given and each message gets the next SEQNUM. libudev drops messages
 * whose sender is not uid 0, so this needs root. Exits 0 when every message
 * went out, 1 on a send failure, 2 on a usage error.
 */
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define UDEV_MONITOR_GROUP 2
#define UDEV_MONITOR_MAGIC 0xfeedcafeu
#define PROPERTIES_MAX 4096

/* The header libudev's monitor expects; numbers the kernel filter reads are
 * in network order. */
struct monitor_header {
  char prefix[8];
  uint32_t magic;
  uint32_t header_size;
  uint32_t properties_off;
  uint32_t properties_len;
  uint32_t filter_subsystem_hash;
  uint32_t filter_devtype_hash;
  uint32_t filter_tag_bloom_hi;
  uint32_t filter_tag_bloom_lo;
};

struct message {
  struct monitor_header header;
  char properties[PROPERTIES_MAX];
};

/* MurmurHash2 with seed 0: what libudev hashes subsystem and device type with
 * for the in-kernel socket filter of its subscribers. */
static uint32_t murmur_hash2(const char *text) {
  const uint32_t m = 0x5bd1e995u;
  size_t len = strlen(text);
  const unsigned char *data = (const unsigned char *)text;
  uint32_t h = (uint32_t)len;
  while (len >= 4) {
    uint32_t k;
    memcpy(&k, data, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }
  switch (len) {
    case 3:
      h ^= (uint32_t)data[2] << 16; /* fall through */
    case 2:
      h ^= (uint32_t)data[1] << 8; /* fall through */
    case 1:
      h ^= data[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

static const char *property(char **pairs, int count, const char *key) {
  size_t key_len = strlen(key);
  int i;
  for (i = 0; i < count; i++) {
    if (strncmp(pairs[i], key, key_len) == 0 && pairs[i][key_len] == '=') return pairs[i] + key_len + 1;
  }
  return NULL;
}

/* Builds one message from the group's pairs and the sequence number; returns
 * its length, or 0 if the properties do not fit. */
static size_t build_message(struct message *msg, char **pairs, int count, unsigned long seqnum) {
  const char *subsystem = property(pairs, count, "SUBSYSTEM");
  const char *devtype = property(pairs, count, "DEVTYPE");
  size_t used = 0;
  int i;
  memset(msg, 0, sizeof *msg);
  for (i = 0; i < count; i++) {
    size_t len = strlen(pairs[i]) + 1;
    if (used + len > PROPERTIES_MAX) return 0;
    memcpy(msg->properties + used, pairs[i], len);
    used += len;
  }
  i = snprintf(msg->properties + used, PROPERTIES_MAX - used, "SEQNUM=%lu", seqnum);
  if (i < 0 || used + (size_t)i + 1 > PROPERTIES_MAX) return 0;
  used += (size_t)i + 1;
  memcpy(msg->header.prefix, "libudev", 8);
  msg->header.magic = htonl(UDEV_MONITOR_MAGIC);
  msg->header.header_size = sizeof msg->header;
  msg->header.properties_off = sizeof msg->header;
  msg->header.properties_len = (uint32_t)used;
  msg->header.filter_subsystem_hash = subsystem ? htonl(murmur_hash2(subsystem)) : 0;
  msg->header.filter_devtype_hash = devtype ? htonl(murmur_hash2(devtype)) : 0;
  return sizeof msg->header + used;
}

static int send_group(int fd, char **pairs, int count, long repeat, unsigned long *seqnum) {
  static struct message msg;
  struct sockaddr_nl group;
  long i;
  memset(&group, 0, sizeof group);
  group.nl_family = AF_NETLINK;
  group.nl_groups = UDEV_MONITOR_GROUP;
  for (i = 0; i < repeat; i++) {
    size_t len = build_message(&msg, pairs, count, ++*seqnum);
    if (len == 0) {
      fprintf(stderr, "uevent_inject: properties too long\n");
      return 2;
    }
    if (sendto(fd, &msg, len, 0, (struct sockaddr *)&group, sizeof group) != (ssize_t)len) {
      perror("uevent_inject: sendto");
      return 1;
    }
  }
  return 0;
}

int main(int argc, char **argv) {
  unsigned long seqnum = 0;
  int fd;
  int i = 1;
  int status = 0;
  if (argc < 2) {
    fprintf(stderr, "usage: uevent_inject [-n COUNT] KEY=VALUE... [-- ...]\n");
    return 2;
  }
  fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    perror("uevent_inject: socket");
    return 1;
  }
  while (i < argc && status == 0) {
    long repeat = 1;
    int first;
    if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      repeat = strtol(argv[i + 1], NULL, 10);
      i += 2;
    }
    first = i;
    while (i < argc && strcmp(argv[i], "--") != 0) {
      if (strchr(argv[i], '=') == NULL) {
        fprintf(stderr, "uevent_inject: not KEY=VALUE: %s\n", argv[i]);
        close(fd);
        return 2;
      }
      i++;
    }
    status = send_group(fd, argv + first, i - first, repeat, &seqnum);
    if (i < argc) i++; /* the "--" */
  }
  close(fd);
  return status;
}
