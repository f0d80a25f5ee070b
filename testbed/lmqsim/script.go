package main

import (
	"sync"
	"time"
)

// Step says how to answer one request to a scripted path. A step with none of Status,
// Body, HTML and Drop set lets the service answer normally (after DelayMs).
type Step struct {
	Count       int               `json:"count"`         // requests this step answers; 0 means 1
	DelayMs     int               `json:"delayMs"`       // wait before answering (or dropping)
	Drop        bool              `json:"drop"`          // close the connection without a reply
	CutAfter    int               `json:"cutAfterBytes"` // reply (normally or as scripted), but close the connection after this many body bytes
	Status      int               `json:"status"`        // reply with this status (200 when only Body is set)
	Body        string            `json:"body"`          // reply body
	HTML        bool              `json:"html"`          // reply 200 with the HTML page of an older server
	ContentType string            `json:"contentType"`   // Content-Type of a scripted reply
	Headers     map[string]string `json:"headers"`       // extra reply headers
	Hold        string            `json:"hold"`          // before anything else, wait until the gate of this name is opened (at most holdLimit)
}

// holdLimit bounds a held request, so that a test that never opens its gate still ends.
const holdLimit = 60 * time.Second

func (s Step) answersItself() bool { return s.Drop || s.Status != 0 || s.Body != "" || s.HTML }

// Script is the list of steps for one path; each request takes the next one, and once
// they are used up the service answers normally again.
type Script struct {
	Path  string `json:"path"`
	Steps []Step `json:"steps"`
}

type scripts struct {
	mu     sync.Mutex
	byPath map[string][]Step
	gates  map[string]chan struct{} // closed once opened
}

func newScripts() *scripts {
	return &scripts{byPath: map[string][]Step{}, gates: map[string]chan struct{}{}}
}

// gate returns the named gate, made closed (shut) on first use; s.mu is held.
func (s *scripts) gate(name string) chan struct{} {
	g, ok := s.gates[name]
	if !ok {
		g = make(chan struct{})
		s.gates[name] = g
	}
	return g
}

// OpenGate lets every request held at the named gate go on, and those that reach it later
// pass straight through. A gate may be opened before anything waits at it.
func (s *scripts) OpenGate(name string) {
	s.mu.Lock()
	defer s.mu.Unlock()
	g := s.gate(name)
	select {
	case <-g:
	default:
		close(g)
	}
}

// Hold waits until the named gate is opened, or limit has passed; it reports whether the gate
// was opened.
func (s *scripts) Hold(name string, limit time.Duration) bool {
	s.mu.Lock()
	g := s.gate(name)
	s.mu.Unlock()
	t := time.NewTimer(limit)
	defer t.Stop()
	select {
	case <-g:
		return true
	case <-t.C:
		return false
	}
}

func (s *scripts) Set(sc Script) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if len(sc.Steps) == 0 {
		delete(s.byPath, sc.Path)
		return
	}
	steps := make([]Step, len(sc.Steps))
	copy(steps, sc.Steps)
	s.byPath[sc.Path] = steps
}

// Clear drops every script, and forgets the gates after letting go what they hold.
func (s *scripts) Clear() {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.byPath = map[string][]Step{}
	for _, g := range s.gates {
		select {
		case <-g:
		default:
			close(g)
		}
	}
	s.gates = map[string]chan struct{}{}
}

// Next takes the step for the next request to path, if a script has one left.
func (s *scripts) Next(path string) (Step, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	steps := s.byPath[path]
	if len(steps) == 0 {
		return Step{}, false
	}
	step := steps[0]
	if step.Count > 1 {
		steps[0].Count--
	} else {
		steps = steps[1:]
	}
	if len(steps) == 0 {
		delete(s.byPath, path)
	} else {
		s.byPath[path] = steps
	}
	return step, true
}

// Pending reports the steps left for every scripted path.
func (s *scripts) Pending() map[string][]Step {
	s.mu.Lock()
	defer s.mu.Unlock()
	out := map[string][]Step{}
	for p, steps := range s.byPath {
		out[p] = append([]Step(nil), steps...)
	}
	return out
}

const olderServerPage = `<!DOCTYPE html>
<html>
<head><title>404 Not Found</title></head>
<body>
<h1>Not Found</h1>
<p>The requested URL was not found on this server.</p>
</body>
</html>
`
