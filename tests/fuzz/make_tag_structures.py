#!/usr/bin/env python3
"""Tag structures that the encoders and tag tools of this machine can't write, put together
byte by byte around real audio that they did write: ID3v2.2 frames, ID3v2.3 with
unsynchronisation, an extended header with CRC and frame flags (compression, encryption,
grouping), ID3v2.4 with an extended header, per-frame unsynchronisation, data length
indicators, UTF-8 texts, nested chapters and a footer, APEv2 and ID3v1 at the end, a WAV file
with an "id3 " chunk beside its LIST chunk, MP4 freeform ("----") and extra cover atoms, and
Ogg Vorbis with a picture block in its comments. Each file is written with the leading byte
that picks the extension the tag fuzzer reads it under.

Usage: make_tag_structures.py OUTPUT_DIR WORK_DIR  (WORK_DIR holds tone.mp3, tone.aac,
tagged.wav, tone.m4a, cover.jpg, cover.png from make_tags_corpus.sh)
"""
import base64
import os
import struct
import sys
import zlib

out, work = sys.argv[1], sys.argv[2]
KIND = {'.mp3': 0, '.flac': 1, '.m4a': 2, '.aac': 3, '.ogg': 4, '.oga': 5, '.opus': 6, '.wav': 7}


def read(name):
    with open(os.path.join(work, name), 'rb') as f:
        return f.read()


def seed(name, data):
    ext = os.path.splitext(name)[1]
    with open(os.path.join(out, name + '.seed'), 'wb') as f:
        f.write(bytes([KIND[ext]]) + data)


def synchsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def unsynchronise(data):
    result = bytearray()
    for i, b in enumerate(data):
        result.append(b)
        if b == 0xFF and (i + 1 == len(data) or data[i + 1] >= 0xE0 or data[i + 1] == 0):
            result.append(0)
    return bytes(result)


def latin1(text):
    return b'\x00' + text.encode('latin-1')


def utf16(text):
    return b'\x01' + b'\xff\xfe' + text.encode('utf-16-le')


def utf16be(text):
    return b'\x02' + text.encode('utf-16-be')


def utf8(text):
    return b'\x03' + text.encode('utf-8')


# --- ID3v2 frames ---------------------------------------------------------------------------
def frame22(fid, body):
    return fid.encode() + struct.pack('>I', len(body))[1:] + body


def frame23(fid, body, flags=0):
    return fid.encode() + struct.pack('>IH', len(body), flags) + body


def frame24(fid, body, flags=0):
    return fid.encode() + synchsafe(len(body)) + struct.pack('>H', flags) + body


def tag(version, frames, flags=0, extended=b'', padding=0, footer=False, unsync_whole=False):
    body = extended + frames
    if unsync_whole:
        body = unsynchronise(body)
    body += b'\x00' * padding
    head = b'ID3' + bytes([version, 0, flags]) + synchsafe(len(body))
    result = head + body
    if footer:
        result += b'3DI' + bytes([version, 0, flags]) + synchsafe(len(body))
    return result


cover = read('cover.jpg')
png = read('cover.png')
mp3 = read('tone.mp3')

# ID3v2.2: three-letter frames, PIC with an image format instead of a MIME type.
v22 = b''.join([
    frame22('TT2', latin1('Song 2.2')),
    frame22('TP1', utf16('Artíst')),
    frame22('TP2', latin1('Band')),
    frame22('TAL', latin1('Album')),
    frame22('TRK', latin1('3/12')),
    frame22('TPA', latin1('1/2')),
    frame22('TYE', latin1('1999')),
    frame22('TCO', latin1('(17)Rock')),
    frame22('COM', b'\x00eng' + b'short\x00' + b'A comment'),
    frame22('ULT', b'\x00eng\x00' + b'Some lyrics'),
    frame22('TXX', latin1('KEY\x00value')),
    frame22('PIC', b'\x00JPG\x03cover\x00' + cover),
    frame22('XYZ', b'unknown frame'),
])
seed('v22.mp3', tag(2, v22, padding=64) + mp3)
seed('v22-compressed-flag.mp3', tag(2, v22, flags=0x40) + mp3)

# ID3v2.3 unsynchronised as a whole (the cover's FF D8 FF E0 needs it), every text encoding.
v23 = b''.join([
    frame23('TIT2', utf16('Sóng 2.3 \U0001F3B5')),
    frame23('TPE1', latin1('Artist')),
    frame23('TPE2', utf16('Bänd')),
    frame23('TALB', latin1('Album')),
    frame23('TRCK', latin1('03/12')),
    frame23('TPOS', latin1('1/2')),
    frame23('TYER', latin1('2001')),
    frame23('TCON', latin1('(13)(RX)Pop')),
    frame23('COMM', b'\x01eng' + b'\xff\xfe\x00\x00' + 'Cömment'.encode('utf-16-le')),
    frame23('TXXX', utf16('REPLAYGAIN_TRACK_GAIN') + b'\x00\x00' + '-6.5 dB'.encode('utf-16-le')),
    frame23('USLT', b'\x00eng\x00Lyrics line\nsecond line'),
    frame23('POPM', b'user@example\x00\xff' + struct.pack('>I', 42)),
    frame23('PRIV', b'owner\x00\xff\xfe\x00binary'),
    frame23('UFID', b'http://musicbrainz.org\x00' + b'0123-4567'),
    frame23('WXXX', b'\x00desc\x00http://example.org/'),
    frame23('GEOB', b'\x00application/octet-stream\x00f.bin\x00desc\x00\xff\xe0\xff'),
    frame23('APIC', b'\x00image/jpeg\x00\x03\x00' + cover),
    frame23('APIC', b'\x01image/png\x00\x04' + 'Back'.encode('utf-16') + b'\x00\x00' + png),
])
seed('v23-unsync.mp3', tag(3, v23, flags=0x80, unsync_whole=True, padding=128) + mp3)

# ID3v2.3 with an extended header (with CRC) and frames with flags: a zlib-compressed text, an
# encrypted frame, a grouped one, frames to drop on tag or file change.
title = utf16('Compressed title')
crc_ext = struct.pack('>IHI', 10, 0x8000, 0) + struct.pack('>I', zlib.crc32(v23) & 0xFFFFFFFF)
flagged = b''.join([
    frame23('TIT2', struct.pack('>I', len(title)) + zlib.compress(title), flags=0x0080),
    frame23('TPE1', b'\x80' + b'encrypted bytes', flags=0x0040),
    frame23('TALB', b'\x07' + latin1('Grouped album'), flags=0x0020),
    frame23('TRCK', latin1('7'), flags=0x8000),
    frame23('TCON', latin1('Jazz'), flags=0x4000 | 0x2000),
    frame23('TLEN', latin1('300')),
    frame23('APIC', struct.pack('>I', 100000) + zlib.compress(b'\x00image/jpeg\x00\x03\x00' + cover),
            flags=0x0080),
])
seed('v23-extended-flags.mp3', tag(3, flagged, flags=0x40, extended=crc_ext, padding=32) + mp3)
# The same sizes written the way some writers of the time did: 2.4 synchsafe sizes in 2.3.
seed('v23-synchsafe-sizes.mp3',
     tag(3, b''.join(frame24(f[:4].decode(), f[10:]) for f in [
         frame23('TIT2', latin1('x' * 200)), frame23('TPE1', latin1('Artist'))])) + mp3)

# ID3v2.4: extended header (update, CRC, restrictions), per-frame unsynchronisation with data
# length indicators, UTF-8 and several values in one frame, chapters with their own frames,
# and a footer; APEv2 and ID3v1 tags at the end of the file.
def unsync_frame(fid, body):
    return frame24(fid, synchsafe(len(body)) + unsynchronise(body), flags=0x0002 | 0x0001)


chapter_frames = frame24('TIT2', utf8('Chapter one')) + frame24('WXXX', b'\x03\x00http://c/')
chap1 = frame24('CHAP', b'ch1\x00' + struct.pack('>IIII', 0, 150, 0xFFFFFFFF, 0xFFFFFFFF) +
                chapter_frames)
chap2 = frame24('CHAP', b'ch2\x00' + struct.pack('>IIII', 150, 300, 0, 100) +
                frame24('TIT2', utf16be('Chapter two')) +
                frame24('APIC', b'\x00image/png\x00\x00\x00' + png))
toc = frame24('CTOC', b'toc\x00\x03\x02ch1\x00ch2\x00' + frame24('TIT2', utf8('Contents')))
sub_toc = frame24('CTOC', b'sub\x00\x00\x01ch2\x00')
v24 = b''.join([
    frame24('TIT2', utf8('Sòng 2.4 \U0001F3B5')),
    frame24('TPE1', utf8('First\x00Second')),
    frame24('TPE2', utf8('Bänd')),
    frame24('TALB', utf8('Album')),
    frame24('TRCK', utf8('4/10')),
    frame24('TPOS', utf8('2/2')),
    frame24('TDRC', utf8('2001-02-03T04:05')),
    frame24('TCON', utf8('Rock\x0017\x00RX')),
    frame24('TSOP', utf8('Artist, The')),
    frame24('TXXX', utf8('MusicBrainz Album Id\x00abcd')),
    unsync_frame('APIC', b'\x03image/jpeg\x00\x03' + 'Frönt'.encode() + b'\x00' + cover),
    unsync_frame('COMM', b'\x03eng\x00\xff\xff comment'),
    frame24('SYLT', b'\x00eng\x02\x01line\x00' + struct.pack('>I', 100)),
    frame24('RVA2', b'track\x00\x01\x00\x10\x10\x00\x00'),
    toc, sub_toc, chap1, chap2,
])
ext24 = synchsafe(12) + b'\x01' + b'\x70' + b'\x00' + b'\x05' + synchsafe(12345) + b'\x00'
ape_items = b''.join(
    struct.pack('<II', len(v), flags) + k + b'\x00' + v
    for k, v, flags in [(b'Title', 'APE títle'.encode(), 0), (b'Artist', b'APE artist', 0),
                        (b'Cover Art (Front)', b'cover.jpg\x00' + cover, 2),
                        (b'Track', b'5', 0)])
ape_footer = lambda header: (b'APETAGEX' + struct.pack('<IIII', 2000, len(ape_items) + 32,
                             4, 0xA0000000 if header else 0x80000000) + b'\x00' * 8)
ape = ape_footer(True) + ape_items + ape_footer(False)
id3v1 = (b'TAG' + b'v1 title'.ljust(30, b'\x00') + b'v1 artist'.ljust(30, b'\x00') +
         b'v1 album'.ljust(30, b'\x00') + b'1998' + b'comment'.ljust(28, b'\x00') + b'\x00\x07' +
         b'\x0d')
seed('v24-footer.mp3', tag(4, v24, flags=0x40 | 0x10, extended=ext24, footer=True) + mp3 + ape +
     id3v1)
seed('v24-unsync-whole.mp3', tag(4, v24, flags=0x80, unsync_whole=True, padding=16) + mp3)
# A tag appended at the end of the file, found through its footer, and two tags in a row.
seed('v24-appended.mp3', mp3 + tag(4, frame24('TIT2', utf8('At the end')), flags=0x10,
                                   footer=True))
seed('v24-twice.mp3', tag(4, frame24('TIT2', utf8('First tag'))) +
     tag(3, frame23('TIT2', latin1('Second tag'))) + mp3)
# Sizes that lie: a frame longer than its tag, a zero-size frame, a tag longer than the file.
seed('v24-lying-sizes.mp3', tag(4, frame24('TIT2', utf8('x'))[:-1] + b'TPE1' + synchsafe(9999) +
                                b'\x00\x00\x03y' + frame24('TALB', b'')) + mp3[:2000])
seed('v23-beyond-file.mp3', b'ID3\x03\x00\x00' + synchsafe(100000) + frame23('TIT2', latin1('t')))

# ADTS with an ID3v2.4 tag in front.
seed('v24.aac', tag(4, v24) + read('tone.aac'))


# --- WAV: a LIST INFO chunk (written by ffmpeg) and an "id3 " chunk ---------------------------
def riff_chunks(data):
    pos, chunks = 12, []
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack('<I', data[pos + 4:pos + 8])[0]
        chunks.append((cid, data[pos + 8:pos + 8 + size]))
        pos += 8 + size + (size & 1)
    return chunks


def riff(chunks):
    body = b'WAVE' + b''.join(cid + struct.pack('<I', len(d)) + d + (b'\x00' if len(d) & 1 else b'')
                              for cid, d in chunks)
    return b'RIFF' + struct.pack('<I', len(body)) + body


wav = riff_chunks(read('tagged.wav'))
info = b'INFO' + b''.join(k + struct.pack('<I', len(v)) + v + (b'\x00' if len(v) & 1 else b'')
                          for k, v in [(b'INAM', b'Wave title\x00'), (b'IART', b'Wave artist\x00'),
                                       (b'IPRD', b'Album\x00'), (b'ITRK', b'6\x00'),
                                       (b'ICRD', b'2003\x00'), (b'IGNR', b'Ambient\x00')])
id3chunk = tag(3, frame23('TIT2', utf16('ID3 in WAV')) + frame23('TPE1', latin1('Artist')) +
               frame23('APIC', b'\x00image/jpeg\x00\x03\x00' + cover))
seed('list-id3.wav', riff([c for c in wav if c[0] != b'LIST'] + [(b'LIST', info),
                                                                    (b'id3 ', id3chunk)]))
seed('upper-id3.wav', riff(wav + [(b'ID3 ', tag(4, frame24('TIT2', utf8('Upper'))))]))
seed('odd-chunks.wav', riff([(b'junk', b'x' * 3)] + wav + [(b'LIST', b'INFO' + b'INAM' +
                                                            struct.pack('<I', 999) + b'cut')]))


# --- MP4: freeform atoms and a second cover, added to the ilst that ffmpeg wrote ---------------
def atom(kind, payload):
    return struct.pack('>I', 8 + len(payload)) + kind + payload


def data_atom(type_code, payload):
    return atom(b'data', struct.pack('>II', type_code, 0) + payload)


def add_to_ilst(data, extra):
    """Appends atoms to moov/udta/meta/ilst, fixing the sizes of the atoms around it. ffmpeg
    writes moov after mdat, so no chunk offset moves."""
    def find(start, end, kind):
        pos = start
        while pos + 8 <= end:
            size = struct.unpack('>I', data[pos:pos + 4])[0]
            if data[pos + 4:pos + 8] == kind:
                return pos, size
            pos += size
        raise SystemExit('make_tag_structures: no %s atom' % kind)
    path, start, end = [], 0, len(data)
    for kind, skip in [(b'moov', 8), (b'udta', 8), (b'meta', 12), (b'ilst', 8)]:
        pos, size = find(start, end, kind)
        path.append(pos)
        start, end = pos + skip, pos + size
    data = bytearray(data[:end] + extra + data[end:])
    for pos in path:
        size = struct.unpack('>I', data[pos:pos + 4])[0]
        data[pos:pos + 4] = struct.pack('>I', size + len(extra))
    return bytes(data)


m4a = read('tone.m4a')
freeform = b''.join([
    atom(b'----', atom(b'mean', b'\x00' * 4 + b'com.apple.iTunes') +
         atom(b'name', b'\x00' * 4 + b'REPLAYGAIN_TRACK_GAIN') + data_atom(1, b'-6.5 dB')),
    atom(b'----', atom(b'mean', b'\x00' * 4 + b'org.musicbrainz') +
         atom(b'name', b'\x00' * 4 + b'Artist Id') + data_atom(1, b'a') + data_atom(1, b'b')),
    atom(b'covr', data_atom(13, cover) + data_atom(14, png) + data_atom(0, b'raw')),
    atom(b'trkn', data_atom(0, struct.pack('>HHHH', 0, 7, 9, 0))),
    atom(b'disk', data_atom(0, struct.pack('>HHH', 0, 1, 1))),
    atom(b'gnre', data_atom(0, struct.pack('>H', 18))),
    atom(b'cpil', data_atom(21, b'\x01')),
    atom(b'tmpo', data_atom(21, struct.pack('>H', 120))),
    atom(b'\xa9wrt', data_atom(1, 'Composér'.encode())),
    atom(b'aART', data_atom(1, b'Album Artist')),
    atom(b'rtng', data_atom(21, b'\x01')),
])
seed('freeform.m4a', add_to_ilst(m4a, freeform))
seed('empty-data.m4a', add_to_ilst(m4a, atom(b'\xa9nam', data_atom(1, b'')) +
                                   atom(b'----', atom(b'mean', b'\x00' * 4))))


# --- Ogg Vorbis: a FLAC picture block in the comments, written by vorbiscomment ---------------
def picture_block(kind, mime, desc, image):
    return (struct.pack('>I', kind) + struct.pack('>I', len(mime)) + mime +
            struct.pack('>I', len(desc)) + desc + struct.pack('>IIIII', 8, 8, 24, 0, len(image)) +
            image)


with open(os.path.join(work, 'picture.txt'), 'w') as f:
    f.write('METADATA_BLOCK_PICTURE=' + base64.b64encode(
        picture_block(3, b'image/jpeg', 'Frönt'.encode(), cover)).decode() + '\n')
    f.write('METADATA_BLOCK_PICTURE=' + base64.b64encode(
        picture_block(4, b'image/png', b'', png)).decode() + '\n')
    f.write('METADATA_BLOCK_PICTURE=not base64!\n')
    f.write('COVERART=' + base64.b64encode(cover).decode() + '\n')
    f.write('TRACKNUMBER=2/9\nDISCNUMBER=1/1\nALBUMARTIST=Band\nDATE=2004-05-06\n')
    f.write('GENRE=Folk\nGENRE=Blues\nUNKNOWN_FIELD=x\n')
