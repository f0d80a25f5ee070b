package main

import (
	"crypto/md5"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"sort"
	"sync"
)

// Chunk is one stored chunk of file data.
type Chunk struct {
	ID     string `json:"chunkid"`
	RunID  uint64 `json:"runid"`
	TierID uint32 `json:"tierid"`
	Size   int    `json:"size"`
	MD5    string `json:"md5"`    // standard padded base64, as the agent sends it
	SHA256 string `json:"sha256"` // lower-case hex, as the download reply carries it; made when first read
	data   []byte
}

// ChunkRef is one entry of a committed file: a chunk id and its 1-based position.
type ChunkRef struct {
	ChunkID string `json:"chunkid"`
	Offset  int64  `json:"offset"`
}

// File is a committed file: the chunk list that makes it up.
type File struct {
	ID        string     `json:"fileid"`
	JobID     uint64     `json:"jobid"`
	Entries   []ChunkRef `json:"entries"`
	ESDone    bool       `json:"esDone"`    // commit_es (or the legacy commit) has confirmed it
	Metadata  bool       `json:"metadata"`  // its journal entry was uploaded
	Committed string     `json:"committed"` // "split" (commit_db) or "legacy"
}

// Entry is one entry of the metadata journal: a file or a folder.
type Entry struct {
	ID           string            `json:"fileid"`
	ParentID     string            `json:"parentid"`
	Name         string            `json:"name"`
	IsFile       bool              `json:"isfile"`
	Metadata     map[string][]byte `json:"metadata"` // attribute name to its bytes
	RunID        uint64            `json:"runid"`
	TierID       uint32            `json:"tierid"`
	PXTProcessed bool              `json:"isPXTProcessed"`
}

// Notice is a report the agent sent to a policy or metadata service, decoded.
type Notice struct {
	Path string          `json:"path"`
	Body json.RawMessage `json:"body"`
}

// store holds what the agent has sent: chunks, committed files, the journal, registrations
// and status notices.
type store struct {
	mu      sync.Mutex
	chunks  map[string]*Chunk
	files   map[string]*File
	journal map[string]*Entry
	order   []string // journal ids in order of creation
	notices []Notice
	bodies  bufferPool // the buffers of forgotten chunks, for the next bodies
}

// Bodies of at least this size come from the store's buffer pool.
const pooledBody = 64 << 10

// The pool keeps at most this many bytes.
const pooledBytes = 4 << 30

// bufferPool keeps the buffers of large request bodies for reuse: a chunk's buffer returns to
// it when a reset forgets the chunk, so a long run does not fault in and clear fresh pages
// for every chunk it receives. Buffers are grouped by capacity, a power of two.
type bufferPool struct {
	mu    sync.Mutex
	free  map[int][][]byte
	bytes int
}

func bodyClass(n int) int {
	c := pooledBody
	for c < n {
		c <<= 1
	}
	return c
}

// Get returns a buffer of length n; its bytes are whatever it held before.
func (p *bufferPool) Get(n int) []byte {
	if n < pooledBody {
		return make([]byte, n)
	}
	c := bodyClass(n)
	p.mu.Lock()
	if l := p.free[c]; len(l) > 0 {
		b := l[len(l)-1]
		p.free[c] = l[:len(l)-1]
		p.bytes -= c
		p.mu.Unlock()
		return b[:n]
	}
	p.mu.Unlock()
	return make([]byte, n, c)
}

// Put gives back a buffer nobody reads any more.
func (p *bufferPool) Put(b []byte) {
	c := cap(b)
	if c < pooledBody || c != bodyClass(c) {
		return
	}
	p.mu.Lock()
	defer p.mu.Unlock()
	if p.bytes+c > pooledBytes {
		return
	}
	if p.free == nil {
		p.free = map[int][][]byte{}
	}
	p.free[c] = append(p.free[c], b[:0])
	p.bytes += c
}

func newStore() *store {
	return &store{chunks: map[string]*Chunk{}, files: map[string]*File{}, journal: map[string]*Entry{}}
}

func newUUID() string {
	var b [16]byte
	if _, err := rand.Read(b[:]); err != nil {
		panic(err)
	}
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	return fmt.Sprintf("%x-%x-%x-%x-%x", b[0:4], b[4:6], b[6:8], b[8:10], b[10:16])
}

func md5Base64(data []byte) string {
	sum := md5.Sum(data)
	return base64.StdEncoding.EncodeToString(sum[:])
}

func sha256Hex(data []byte) string {
	sum := sha256.Sum256(data)
	return hex.EncodeToString(sum[:])
}

// PutChunk stores data (kept, not copied) with its MD5 as the upload checked it.
func (s *store) PutChunk(runID uint64, tierID uint32, data []byte, md5 string) *Chunk {
	c := &Chunk{ID: newUUID(), RunID: runID, TierID: tierID, Size: len(data), MD5: md5, data: data}
	s.mu.Lock()
	defer s.mu.Unlock()
	s.chunks[c.ID] = c
	return c
}

// withSHA256 fills in the chunk's SHA-256 if it is not known yet; s.mu is held.
func (c *Chunk) withSHA256() *Chunk {
	if c.SHA256 == "" {
		c.SHA256 = sha256Hex(c.data)
	}
	return c
}

// Data is the chunk's bytes, never changed once stored.
func (c *Chunk) Data() []byte { return c.data }

func (s *store) GetChunk(id string) (*Chunk, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	c, ok := s.chunks[id]
	return c, ok
}

func (s *store) DeleteChunks(ids []string) {
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, id := range ids {
		delete(s.chunks, id)
	}
}

// checkEntries verifies that a commit names stored chunks at positions 1, 2, 3, ...
func (s *store) checkEntries(entries []ChunkRef) error {
	if len(entries) == 0 {
		return fmt.Errorf("a commit without chunks")
	}
	for i, e := range entries {
		if _, ok := s.chunks[e.ChunkID]; !ok {
			return fmt.Errorf("unknown chunk %q", e.ChunkID)
		}
		if e.Offset != int64(i+1) {
			return fmt.Errorf("chunk %q at offset %d, want %d", e.ChunkID, e.Offset, i+1)
		}
	}
	return nil
}

// Commit creates a file record from its chunk list (commit_db or the legacy commit).
func (s *store) Commit(jobID uint64, entries []ChunkRef, legacy bool) (string, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if err := s.checkEntries(entries); err != nil {
		return "", err
	}
	f := &File{ID: newUUID(), JobID: jobID, Entries: entries, Committed: "split"}
	if legacy {
		f.Committed, f.ESDone = "legacy", true
	}
	s.files[f.ID] = f
	return f.ID, nil
}

// CommitES confirms the chunk list of a file created by commit_db.
func (s *store) CommitES(fileID string, entries []ChunkRef) error {
	s.mu.Lock()
	defer s.mu.Unlock()
	f, ok := s.files[fileID]
	if !ok {
		return fmt.Errorf("unknown file %q", fileID)
	}
	if len(entries) != len(f.Entries) {
		return fmt.Errorf("commit_es lists %d chunks, commit_db %d", len(entries), len(f.Entries))
	}
	for i := range entries {
		if entries[i] != f.Entries[i] {
			return fmt.Errorf("commit_es entry %d differs from commit_db", i)
		}
	}
	f.ESDone = true
	return nil
}

func (s *store) ChunkList(fileID string) ([]ChunkRef, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	f, ok := s.files[fileID]
	if !ok {
		return nil, false
	}
	return append([]ChunkRef(nil), f.Entries...), true
}

// DeleteFile removes a committed file and its journal entry.
func (s *store) DeleteFile(fileID string) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	_, isFile := s.files[fileID]
	_, inJournal := s.journal[fileID]
	if !isFile && !inJournal {
		return false
	}
	delete(s.files, fileID)
	s.removeEntry(fileID)
	return true
}

func (s *store) removeEntry(id string) {
	if _, ok := s.journal[id]; !ok {
		return
	}
	delete(s.journal, id)
	for i, o := range s.order {
		if o == id {
			s.order = append(s.order[:i], s.order[i+1:]...)
			break
		}
	}
}

// PutMetadata records a journal entry and returns its id. A folder without an id gets a
// new one; a file must carry the id its commit returned. The parent must be "root" or a
// folder of the journal.
func (s *store) PutMetadata(runID uint64, tierID uint32, e Entry) (string, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if e.ParentID != "root" {
		p, ok := s.journal[e.ParentID]
		if !ok || p.IsFile {
			return "", fmt.Errorf("parent %q is not a folder of the journal", e.ParentID)
		}
	}
	if e.IsFile {
		f, ok := s.files[e.ID]
		if !ok {
			return "", fmt.Errorf("file %q was never committed", e.ID)
		}
		f.Metadata = true
	} else if e.ID == "" {
		e.ID = newUUID()
	}
	e.RunID, e.TierID = runID, tierID
	if old, ok := s.journal[e.ID]; ok {
		e.PXTProcessed = old.PXTProcessed
	} else {
		s.order = append(s.order, e.ID)
	}
	entry := e
	s.journal[e.ID] = &entry
	return e.ID, nil
}

func (s *store) SetPXTProcessed(id string) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	e, ok := s.journal[id]
	if ok {
		e.PXTProcessed = true
	}
	return ok
}

func (s *store) IsPXTProcessed(id string) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	e, ok := s.journal[id]
	return ok && e.PXTProcessed
}

// FilePath gives the path elements of an entry below its volume root and the root's name.
func (s *store) FilePath(id string) ([]string, string, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	e, ok := s.journal[id]
	if !ok {
		return nil, "", false
	}
	var elems []string
	for depth := 0; e.ParentID != "root"; depth++ {
		p, ok := s.journal[e.ParentID]
		if !ok || depth > 4096 {
			return nil, "", false
		}
		elems = append([]string{e.Name}, elems...)
		e = p
	}
	return elems, e.Name, true
}

// Rename gives an entry a new name and parent.
func (s *store) Rename(id, name, parentID string, isFile bool) error {
	s.mu.Lock()
	defer s.mu.Unlock()
	e, ok := s.journal[id]
	if !ok {
		return fmt.Errorf("unknown entry %q", id)
	}
	if parentID != "root" {
		if p, ok := s.journal[parentID]; !ok || p.IsFile {
			return fmt.Errorf("parent %q is not a folder of the journal", parentID)
		}
	}
	e.Name, e.ParentID, e.IsFile = name, parentID, isFile
	return nil
}

func (s *store) AddNotice(path string, body []byte) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.notices = append(s.notices, Notice{Path: path, Body: append(json.RawMessage(nil), body...)})
}

// State is everything the store holds, for tests to read back.
type State struct {
	Chunks  []Chunk  `json:"chunks"`
	Files   []File   `json:"files"`
	Journal []Entry  `json:"journal"`
	Notices []Notice `json:"notices"`
}

func (s *store) Snapshot() State {
	s.mu.Lock()
	defer s.mu.Unlock()
	st := State{Chunks: []Chunk{}, Files: []File{}, Journal: []Entry{}, Notices: append([]Notice{}, s.notices...)}
	for _, c := range s.chunks {
		st.Chunks = append(st.Chunks, *c.withSHA256())
	}
	for _, f := range s.files {
		st.Files = append(st.Files, *f)
	}
	sort.Slice(st.Chunks, func(i, j int) bool { return st.Chunks[i].ID < st.Chunks[j].ID })
	sort.Slice(st.Files, func(i, j int) bool { return st.Files[i].ID < st.Files[j].ID })
	for _, id := range s.order {
		st.Journal = append(st.Journal, *s.journal[id])
	}
	return st
}

// Reset forgets everything. The chunks' buffers are reused for later bodies, so nothing may
// still be reading a chunk's data (a download in flight) when the store is reset.
func (s *store) Reset() {
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, c := range s.chunks {
		s.bodies.Put(c.data)
	}
	s.chunks, s.files, s.journal, s.order, s.notices =
		map[string]*Chunk{}, map[string]*File{}, map[string]*Entry{}, nil, nil
}
