#!/usr/bin/env bash
# Small song files of every format the tag reader knows, with tags and a cover, made by the
# encoders and tag tools, plus hand-made structures near the reader's limits. Usage:
#   make_tags_corpus.sh OUTPUT_DIR
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
ffmpeg -v error -y -f lavfi -i "sine=frequency=440:duration=0.3" -ac 1 -ar 8000 "$work/tone.wav"
ffmpeg -v error -y -f lavfi -i "color=c=red:s=8x8" -frames:v 1 "$work/cover.jpg"
meta=(-metadata title='Song Ü' -metadata artist=Artist -metadata album=Album
      -metadata album_artist=Band -metadata date=2001 -metadata track=3/12 -metadata disc=1/2)
for v in 3 4; do
  ffmpeg -v error -y -i "$work/tone.wav" -i "$work/cover.jpg" -map 0 -map 1 -c:a libmp3lame \
    -b:a 8k -c:v copy -disposition:v attached_pic -id3v2_version $v "${meta[@]}" "$out/v2$v.mp3"
done
ffmpeg -v error -y -i "$work/tone.wav" -i "$work/cover.jpg" -map 0 -map 1 -c:a aac -b:a 8k \
  -c:v copy -disposition:v attached_pic "${meta[@]}" "$out/song.m4a"
ffmpeg -v error -y -i "$work/tone.wav" -c:a aac -b:a 8k -f adts -write_id3v2 1 "${meta[@]}" \
  "$out/song.aac"
ffmpeg -v error -y -i "$work/tone.wav" "${meta[@]}" "$out/song.wav"
ffmpeg -v error -y -i "$work/tone.wav" -c:a flac "${meta[@]}" "$out/song.flac"
metaflac --import-picture-from="3||||$work/cover.jpg" "$out/song.flac"
oggenc -Q -o "$out/song.ogg" -t 'Song Ü' -a Artist -l Album -N 3 -c DISCNUMBER=1 "$work/tone.wav"
opusenc --quiet --title 'Song Ü' --artist Artist --picture "3||||$work/cover.jpg" \
  "$work/tone.wav" "$out/song.opus"
ffmpeg -v error -y -i "$work/tone.wav" -c:a flac -f ogg "${meta[@]}" "$out/oggflac.oga"
# Chapters (CHAP and CTOC frames) as a podcast tool writes them.
printf ';FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=150\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=150\nEND=300\ntitle=Two\n' >"$work/chapters.txt"
ffmpeg -v error -y -i "$work/tone.wav" -i "$work/chapters.txt" -map_metadata 1 -map 0 \
  -c:a libmp3lame -b:a 8k -id3v2_version 3 "$out/chapters.mp3"
# More of what taggers write: FLAC with a CD cue sheet, pictures of several kinds, ReplayGain
# and repeated fields; MP4 with its metadata as "keys" (mdta) atoms; Ogg Vorbis and Opus with
# picture blocks in their comments; WAV with a LIST INFO chunk.
ffmpeg -v error -y -f lavfi -i "color=c=blue:s=32x32" -frames:v 1 "$work/cover.png"
ffmpeg -v error -y -f lavfi -i "sine=frequency=440:duration=0.4" -ac 2 -ar 44100 -fflags +bitexact \
  "$work/cd.wav"
flac -s -f -o "$out/cuesheet.flac" "$work/cd.wav"
printf 'REM GENRE Rock\nPERFORMER "Band"\nTITLE "Album"\nFILE "cd.wav" WAVE\n  TRACK 01 AUDIO\n    TITLE "One"\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    ISRC ABCDE1234567\n    INDEX 00 00:00:10\n    INDEX 01 00:00:15\n' >"$work/cd.cue"
metaflac --import-cuesheet-from="$work/cd.cue" --set-tag=TITLE=One --set-tag=ARTIST=A \
  --set-tag=ARTIST=B --set-tag=GENRE=Rock --set-tag=TRACKNUMBER=1 --set-tag=TRACKTOTAL=2 \
  --set-tag=DISCNUMBER=1/1 --set-tag="DATE=2001-02-03" --add-replay-gain \
  --import-picture-from="3|image/jpeg|Front|8x8x24|$work/cover.jpg" \
  --import-picture-from="4||Back||$work/cover.png" --import-picture-from="1||Icon||$work/cover.png" \
  --add-padding=512 "$out/cuesheet.flac"
ffmpeg -v error -y -i "$work/tone.wav" -c:a aac -b:a 8k -movflags use_metadata_tags \
  "${meta[@]}" -metadata custom_key='Custom välue' "$out/keys.m4a"
cp "$out/song.ogg" "$out/picture.ogg"
ffmpeg -v error -y -i "$work/tone.wav" "${meta[@]}" "$work/tagged.wav"
lame --quiet -b 8 "$work/tone.wav" "$work/tone.mp3"
ffmpeg -v error -y -i "$work/tone.wav" -c:a aac -b:a 8k -f adts "$work/tone.aac"
cp "$out/song.m4a" "$work/tone.m4a"
python3 "$(dirname "$0")/make_tag_structures.py" "$out" "$work"
vorbiscomment -w -c "$work/picture.txt" "$out/picture.ogg"
opusenc --quiet --title 'Two pictures' --picture "3||||$work/cover.jpg" \
  --picture "4|image/png|Back||$work/cover.png" --comment 'METADATA_BLOCK_PICTURE=bad' \
  "$work/tone.wav" "$out/pictures.opus"
# The fuzzer sees each file with a leading byte that picks the extension it is read under.
for f in "$out"/*; do
  case "$f" in
    *.mp3) k='\x00' ;; *.flac) k='\x01' ;; *.m4a) k='\x02' ;; *.aac) k='\x03' ;;
    *.ogg) k='\x04' ;; *.oga) k='\x05' ;; *.opus) k='\x06' ;; *.wav) k='\x07' ;;
    *) continue ;;
  esac
  { printf "$k"; cat "$f"; } >"$f.seed"
  rm "$f"
done
touch "$out/.made"
